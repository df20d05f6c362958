// The connect to every address a name has: a name's IPv6 and IPv4 addresses
// and a round-robin name's with one of them dead, both ways round, beside
// curl; an address that never answers passed over after a quarter of a
// second; every address dead, within the connect limit and each one in the
// log; a close while they connect; the redirect rule for every address.
#include "download_support.h"

#include "dlrecord.h"
#include "httpclient.h"
#include "netaddr.h"
#include "transport.h"
#include "vfspipe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace vyrtest;

namespace {

// The literals the test's name multi.test stands for, comma-separated, in
// order: written before a download's worker starts, read on it.
std::string multiaddresses;

const char *Names(const char *name)
{
    return std::strcmp(name, "multi.test") == 0 ? multiaddresses.c_str() : nullptr;
}

struct Addresses : ::testing::Test {
    void SetUp() override { NET_SetNamesForTests(Names); }
    void TearDown() override
    {
        NET_SetNamesForTests(nullptr);
        HTTP_SetStallLimitsForTests(0, 0);
        HTTP_SetOriginPublicForTests(false);
    }
};

// What a download on a worker came to, and how long it took.
struct Outcome {
    DlStatus status = DS_WAITING;
    std::string body;
    double seconds = 0;
};

std::string fetchedbody; // written on the worker, read once it is joined

void KeepBody(DlRecord *dl)
{
    if (dl->status.load() == DS_DONE)
        fetchedbody = DrainPipe(dl->file);
}

Outcome Fetch(const std::string &url)
{
    Outcome o;
    fetchedbody.clear();
    auto start = std::chrono::steady_clock::now();
    DlRecord *dl = DL_Create(url.c_str());
    EXPECT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), KeepBody), 1);
    EXPECT_TRUE(WaitFor([&] { return DL_WorkerEnded(dl); }, 10)) << url;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.status = dl->status.load();
    DL_Close(dl);
    o.body = fetchedbody;
    return o;
}

// How an address of the name behaves.
enum class Kind { Serves, Refuses, Silent };

struct Place {
    const char *address; // a literal, IPv6 without brackets
    Kind kind;
};

// address:port as the log writes it.
std::string At(const std::string &address, int port)
{
    bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// The name's addresses made real at one port: a server that answers with
// "from ADDRESS", a bound socket that refuses, or a blackhole.
struct Places {
    explicit Places(const std::vector<Place> &places)
    {
        // A port the system picks for the first address may be held at the
        // next by another test's connection (a busy loopback has thousands
        // in TIME_WAIT), so a row tries many ports.
        for (int tries = 0; tries < 100 && !made; tries++)
            made = Make(places);
        multiaddresses.clear();
        for (const Place &p : places)
            multiaddresses += (multiaddresses.empty() ? "" : ",") + std::string(p.address);
    }
    bool Make(const std::vector<Place> &places)
    {
        servers.clear();
        refusers.clear();
        holes.clear();
        port = 0;
        for (const Place &p : places) {
            int fd = -1;
            std::string body = "from " + std::string(p.address);
            switch (p.kind) {
            case Kind::Serves:
                servers.push_back(std::make_unique<ScriptServer>(
                    [body](int s, int, const std::string &) {
                        SendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body);
                        return true;
                    },
                    p.address, port));
                fd = servers.back()->listener.fd;
                port = servers.back()->listener.port;
                break;
            case Kind::Refuses:
                refusers.push_back(std::make_unique<Listener>(p.address, port, -1));
                fd = refusers.back()->fd;
                port = refusers.back()->port;
                break;
            case Kind::Silent:
                holes.push_back(std::make_unique<Blackhole>(p.address, port));
                fd = holes.back()->listener.fd;
                port = holes.back()->listener.port;
                break;
            }
            if (fd < 0)
                return false; // the port is taken at this address: another one
        }
        return true;
    }
    std::string Url() const { return "http://multi.test:" + std::to_string(port) + "/file"; }
    // curl's --resolve for the same name and addresses.
    std::string Resolve(const std::vector<Place> &places) const
    {
        std::string r = "multi.test:" + std::to_string(port) + ":";
        for (size_t i = 0; i < places.size(); i++) {
            std::string a = places[i].address;
            r += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
        }
        return r;
    }
    std::vector<std::unique_ptr<ScriptServer>> servers;
    std::vector<std::unique_ptr<Listener>> refusers;
    std::vector<std::unique_ptr<Blackhole>> holes;
    int port = 0;
    bool made = false; // every address bound at one port
};

// curl's exit status and output for url, with resolve as its --resolve and
// no proxy.
struct CurlRun {
    int status = -1;
    std::string out;
};

CurlRun Curl(const std::string &resolve, const std::string &url)
{
    Program curl({CURL_BINARY, "--noproxy", "*", "--resolve", resolve, "-fsS", "--max-time", "5",
                  url});
    CurlRun r;
    r.status = curl.Finish(10);
    r.out = curl.Out();
    return r;
}

bool CurlInstalled()
{
    return Program::Installed(CURL_BINARY);
}

// Connects begun (SYN sent, no answer yet) to the places' IPv4 addresses
// at their port, as the kernel's table lists them. Only the places' own
// addresses count: another test may hold the same port at another address.
int SynSentTo(const Places &places, const std::vector<Place> &rows)
{
    std::vector<std::string> remotes;
    for (const Place &p : rows) {
        in_addr a{};
        if (inet_pton(AF_INET, p.address, &a) != 1)
            continue;
        char text[32];
        // The table prints the address as the host reads its four bytes.
        std::snprintf(text, sizeof text, " %08X:%04X 02 ", a.s_addr, places.port);
        remotes.push_back(text);
    }
    std::ifstream table("/proc/net/tcp");
    int n = 0;
    for (std::string line; std::getline(table, line);)
        for (const std::string &r : remotes)
            if (line.find(r) != std::string::npos)
                n++;
    return n;
}

// A name with one address that serves and one that refuses, in every order
// and family: the download gets the file from the one that serves, as curl
// does; an address tried before it is named with its reason, one after it is
// not tried.
TEST_F(Addresses, OneAddressServingIsEnoughInEitherOrder)
{
    HTTP_SetStallLimitsForTests(5000, 0);
    const std::vector<Place> rows[] = {
        {{"::1", Kind::Refuses}, {"127.0.0.1", Kind::Serves}},
        {{"::1", Kind::Serves}, {"127.0.0.1", Kind::Refuses}},
        {{"127.0.0.1", Kind::Refuses}, {"::1", Kind::Serves}},
        {{"127.0.0.1", Kind::Serves}, {"::1", Kind::Refuses}},
        {{"127.0.0.2", Kind::Refuses}, {"127.0.0.1", Kind::Serves}},
        {{"127.0.0.1", Kind::Serves}, {"127.0.0.2", Kind::Refuses}},
    };
    for (const std::vector<Place> &row : rows) {
        Places places(row);
        ASSERT_TRUE(places.made) << "no port free at every address";
        std::string name = places.Resolve(row);
        size_t before = LogText().size();
        Outcome o = Fetch(places.Url());
        std::string log = LogText().substr(before);
        const Place &serving = row[0].kind == Kind::Serves ? row[0] : row[1];
        const Place &refusing = row[0].kind == Kind::Serves ? row[1] : row[0];
        EXPECT_EQ(o.status, DS_DONE) << name << log;
        EXPECT_EQ(o.body, "from " + std::string(serving.address)) << name;
        std::string prefix = "HTTP: connect(multi.test:" + std::to_string(places.port) + ") to ";
        EXPECT_NE(log.find(prefix + At(serving.address, places.port) + ": connected\n"),
                  std::string::npos)
            << name << log;
        bool tried = &refusing == &row[0];
        EXPECT_EQ(log.find(prefix + At(refusing.address, places.port) + ": Connection refused\n") !=
                      std::string::npos,
                  tried)
            << name << log;
        if (CurlInstalled()) {
            CurlRun curl = Curl(name, places.Url());
            EXPECT_EQ(curl.status, 0) << name;
            EXPECT_EQ(curl.out, o.body) << name;
        }
    }
    if (!CurlInstalled())
        GTEST_SKIP() << "curl is not installed at " << CURL_BINARY
                     << ": the library's half ran, curl's did not";
}

// An address whose connect is never answered holds the download back a
// quarter of a second, not the connect limit: the next one is tried then,
// wins, and the silent one is closed.
TEST_F(Addresses, AnAddressThatNeverAnswersIsPassedOverAfterAQuarterSecond)
{
    HTTP_SetStallLimitsForTests(5000, 0);
    const std::vector<Place> rows[] = {
        {{"127.0.0.2", Kind::Silent}, {"127.0.0.1", Kind::Serves}},
        {{"::1", Kind::Silent}, {"127.0.0.1", Kind::Serves}},
    };
    for (const std::vector<Place> &row : rows) {
        Places places(row);
        ASSERT_TRUE(places.made) << "no port free at every address";
        size_t before = LogText().size();
        Outcome o = Fetch(places.Url());
        std::string log = LogText().substr(before);
        EXPECT_EQ(o.status, DS_DONE) << row[0].address << log;
        EXPECT_EQ(o.body, "from 127.0.0.1");
        EXPECT_GE(o.seconds, NT_NEXT_ADDRESS_MS / 1000.0 * 0.9) << row[0].address;
        EXPECT_LT(o.seconds, 1.5) << row[0].address << ": the limit is 5 s";
        std::string prefix = "HTTP: connect(multi.test:" + std::to_string(places.port) + ") to ";
        EXPECT_NE(log.find(prefix + At(row[0].address, places.port) +
                           ": closed, another address connected first\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(prefix + At("127.0.0.1", places.port) + ": connected\n"),
                  std::string::npos)
            << log;
    }
}

// Every address dead: refused ones end the download at once, silent ones at
// the connect limit; either way each address is named with its reason, in
// the order tried (the families alternate: the second IPv4 address comes
// after the IPv6 one), and the last line says why the connect failed.
TEST_F(Addresses, EveryAddressDeadFailsWithinTheLimitNamingEach)
{
    HTTP_SetStallLimitsForTests(1000, 0);
    struct Row {
        std::vector<Place> places;
        std::vector<std::string> reasons; // why each place failed
        std::string last;                 // the whole connect's line's end
        double least, most;               // seconds the download takes
    };
    const Row rows[] = {
        {{{"127.0.0.2", Kind::Refuses}, {"::1", Kind::Refuses}},
         {"Connection refused", "Connection refused"}, "Connection refused", 0, 0.5},
        {{{"127.0.0.2", Kind::Refuses}, {"127.0.0.3", Kind::Silent}, {"::1", Kind::Silent}},
         {"Connection refused", "no answer within 1 seconds", "no answer within 1 seconds"},
         "timed out.", 0.95, 2.0},
    };
    for (const Row &r : rows) {
        Places places(r.places);
        ASSERT_TRUE(places.made) << "no port free at every address";
        size_t before = LogText().size();
        Outcome o = Fetch(places.Url());
        std::string log = LogText().substr(before);
        EXPECT_EQ(o.status, DS_FAILED) << multiaddresses << log;
        EXPECT_GE(o.seconds, r.least) << multiaddresses;
        EXPECT_LT(o.seconds, r.most) << multiaddresses;
        std::string prefix = "HTTP: connect(multi.test:" + std::to_string(places.port) + ")";
        // Tried: the first IPv4, the IPv6, then the second IPv4.
        const int order[] = {0, 2, 1};
        size_t at = 0;
        for (size_t k = 0; k < r.places.size(); k++) {
            size_t i = r.places.size() == 3 ? static_cast<size_t>(order[k]) : k;
            std::string line =
                prefix + " to " + At(r.places[i].address, places.port) + ": " + r.reasons[i] + "\n";
            size_t found = log.find(line, at);
            EXPECT_NE(found, std::string::npos) << "in order: " << line << log;
            if (found != std::string::npos)
                at = found;
        }
        EXPECT_NE(log.find(prefix + ": " + r.last + "\n", at), std::string::npos) << log;
    }
}

// A connect limit that passes before every address has begun: the ones
// never tried are logged as such, and their sockets, never opened, are not
// closed later (descriptor 0 is someone else's).
TEST_F(Addresses, AddressesNeverTriedCloseNothing)
{
    HTTP_SetStallLimitsForTests(300, 0);
    int held = fcntl(0, F_GETFD) == -1 ? open("/dev/null", O_RDONLY) : -1;
    ASSERT_NE(fcntl(0, F_GETFD), -1) << "descriptor 0 for the test";
    Places places({{"127.0.0.2", Kind::Silent}, {"127.0.0.3", Kind::Silent},
                   {"127.0.0.4", Kind::Silent}});
    ASSERT_TRUE(places.made) << "no port free at every address";
    size_t before = LogText().size();
    Outcome o = Fetch(places.Url());
    std::string log = LogText().substr(before);
    EXPECT_EQ(o.status, DS_FAILED) << log;
    EXPECT_NE(log.find(At("127.0.0.4", places.port) + ": not tried within"), std::string::npos)
        << log;
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "descriptor 0 was closed";
    if (held == 0)
        close(held);
}

// DL_Close while connects to silent addresses are under way returns within
// a step and closes every one of their sockets.
TEST_F(Addresses, CloseWhileConnectingReturnsAtOnceAndClosesEverySocket)
{
    const std::vector<Place> rows = {{"127.0.0.2", Kind::Silent}, {"127.0.0.3", Kind::Silent}};
    Places places(rows);
    ASSERT_TRUE(places.made) << "no port free at every address";
    auto SynSent = [&] { return SynSentTo(places, rows); };
    int fillers = SynSent();
    auto fds = OpenFds();
    DlRecord *dl = DL_Create(places.Url().c_str());
    ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), nullptr), 1);
    EXPECT_TRUE(WaitFor([&] { return SynSent() == fillers + 2; }, 5))
        << SynSent() - fillers << " connects under way";
    auto start = std::chrono::steady_clock::now();
    DL_Close(dl);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 3.5 * HTTP_STEP_WAIT_MS / 1000) << "one step is " << HTTP_STEP_WAIT_MS << " ms";
    // The table may list a connect of another process for a moment; a
    // socket left open would stay there for minutes.
    EXPECT_TRUE(WaitFor([&] { return SynSent() == fillers; }, 2))
        << SynSent() << " connects under way, " << fillers << " before the download";
    EXPECT_EQ(OpenFds(), fds);
}

// A redirect from a public address to a name with any address inside this
// machine is refused before any connect, wherever that address stands in
// the list.
TEST_F(Addresses, ARedirectToANameWithAnyAddressInsideIsRefused)
{
    HTTP_SetStallLimitsForTests(1000, 0);
    ScriptServer origin([](int fd, int, const std::string &) {
        SendAll(fd, "HTTP/1.1 302 Found\r\nLocation: http://multi.test:9/inside\r\n"
                    "Content-Length: 0\r\n\r\n");
        return true;
    });
    HTTP_SetOriginPublicForTests(true);
    for (const char *list : {"192.0.2.8,127.0.0.1", "192.0.2.8,::1", "::1,192.0.2.8"}) {
        multiaddresses = list;
        size_t before = LogText().size();
        size_t requests = origin.Requests().size();
        Outcome o = Fetch(origin.Url("/away"));
        std::string log = LogText().substr(before);
        EXPECT_EQ(o.status, DS_FAILED) << list;
        EXPECT_EQ(origin.Requests().size(), requests + 1) << list;
        EXPECT_NE(log.find("HTTP: refusing the redirect to multi.test:9: an address of this "
                           "machine or its network"),
                  std::string::npos)
            << list << log;
        EXPECT_EQ(log.find(" to 192.0.2.8:9"), std::string::npos) << list << log;
    }
}

// Every address of a name in the resolver's order with its port, for the
// connection; one address looked up is still the first of the name's.
TEST_F(Addresses, ListFormGivesEveryAddressInOrder)
{
    multiaddresses = "127.0.0.2,::1,127.0.0.1";
    struct Row {
        const char *text;
        const char *addresses; // as the log writes them, space-separated
    };
    const Row rows[] = {
        {"multi.test", "127.0.0.2:80 [::1]:80 127.0.0.1:80"},
        {"multi.test:81", "127.0.0.2:81 [::1]:81 127.0.0.1:81"},
        {"[::1]:82", "[::1]:82"},
        {"127.0.0.1", "127.0.0.1:80"},
        {"unknown.test", ""},
        {"[::1", ""},
        {"", ""},
    };
    for (const Row &r : rows) {
        sockaddr_storage out[NET_MAX_ADDRESSES];
        int n = NET_StringToSockaddrList(r.text, 80, out, NET_MAX_ADDRESSES);
        std::string got;
        for (int i = 0; i < n; i++) {
            char text[NET_ADDRESS_TEXT];
            NET_AddressText(reinterpret_cast<sockaddr *>(&out[i]), text, sizeof text);
            got += (i ? " " : "") + std::string(text);
        }
        EXPECT_EQ(got, r.addresses) << r.text;
    }
    sockaddr_storage one;
    int family = 0;
    multiaddresses = "::1,127.0.0.1";
    ASSERT_EQ(NET_StringToSockaddr2("multi.test", 80, &one, &family, nullptr, 1), 1);
    EXPECT_EQ(family, AF_INET6);
}

// The order connects are begun in: the first address's family, then the
// other's, alternating, each family in the resolver's order.
TEST_F(Addresses, ConnectsAlternateTheFamiliesFromTheFirst)
{
    struct Row {
        const char *given;
        const char *tried;
    };
    const Row rows[] = {
        {"127.0.0.1,127.0.0.2,::1,::2", "127.0.0.1:80 [::1]:80 127.0.0.2:80 [::2]:80"},
        {"::1,127.0.0.1,127.0.0.2", "[::1]:80 127.0.0.1:80 127.0.0.2:80"},
        {"::1,::2,::3,127.0.0.1", "[::1]:80 127.0.0.1:80 [::2]:80 [::3]:80"},
        {"127.0.0.1", "127.0.0.1:80"},
    };
    for (const Row &r : rows) {
        multiaddresses = r.given;
        sockaddr_storage addrs[NET_MAX_ADDRESSES];
        int n = NET_StringToSockaddrList("multi.test", 80, addrs, NET_MAX_ADDRESSES);
        NetConnect connect{};
        NT_ConnectBegin(&connect, addrs, n);
        std::string got;
        for (int i = 0; i < connect.count; i++) {
            char text[NET_ADDRESS_TEXT];
            NET_AddressText(reinterpret_cast<sockaddr *>(&connect.addr[i]), text, sizeof text);
            got += (i ? " " : "") + std::string(text);
        }
        EXPECT_EQ(got, r.tried) << r.given;
        EXPECT_EQ(connect.begun, 0);
    }
}

} // namespace
