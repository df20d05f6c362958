// The cookie jar's bounds against scripted servers: chains of twenty
// redirects whose every answer sets new cookies, large or many, on one
// server or across several, download after download as a page that restarts
// its element would cause; and cookies with control bytes, which are not
// stored and never reach a later request.
#include "download_support.h"

#include "cookies.h"
#include "dlrecord.h"
#include "httpclient.h"
#include "sys_linux_threads.h"
#include "vfspipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace vyrtest;

namespace {

// One answer of a chain: which server gives it and the Set-Cookie values it
// carries. Every answer but the last redirects to the next one.
struct Hop {
    size_t server;
    std::vector<std::string> cookies;
};

struct Entry {
    std::string host, name, value;
};

std::vector<Entry> Jar()
{
    std::vector<Entry> jar;
    ScopedMutex lock(com_resourcemutex);
    for (Cookie *c = cookies; c; c = c->next)
        jar.push_back({c->host, c->name, c->value});
    return jar;
}

// Servers that answer the hops in order, each hop taken by the server it
// names, and the requests they read.
struct Chain {
    std::vector<Hop> hops;
    std::vector<std::unique_ptr<ScriptServer>> servers;
    std::vector<std::vector<size_t>> hopsof; // per server, its hops in order

    Chain(std::vector<Hop> h, size_t count) : hops(std::move(h)), hopsof(count)
    {
        for (size_t j = 0; j < hops.size(); j++)
            hopsof[hops[j].server].push_back(j);
        for (size_t s = 0; s < count; s++)
            servers.push_back(std::make_unique<ScriptServer>(
                [this, s](int fd, int index, const std::string &) {
                    // A download after the first starts the chain again.
                    const std::vector<size_t> &mine = hopsof[s];
                    size_t j = mine[static_cast<size_t>(index) % mine.size()];
                    std::string answer = j + 1 < hops.size() ? "HTTP/1.1 302 Found\r\n"
                                                             : "HTTP/1.1 200 OK\r\n";
                    for (const std::string &c : hops[j].cookies)
                        answer += "Set-Cookie: " + c + "; Path=/\r\n";
                    if (j + 1 < hops.size())
                        answer += "Location: " + Url(j + 1) + "\r\n";
                    SendAll(fd, answer + "Content-Length: 4\r\n\r\ndone");
                    return true;
                }));
    }
    std::string Url(size_t j) const
    {
        return servers[hops[j].server]->Url("/hop" + std::to_string(j));
    }
    std::string Host(size_t server) const { return servers[server]->listener.Host(); }
    DlStatus Download()
    {
        DlRecord *dl = DL_Create(Url(0).c_str());
        if (!dl || DL_CreateThread(dl, VFSPIPE_Open(), [](DlRecord *) {}) != 1)
            return DS_FAILED;
        WaitFor([&] { return dl->threadenable.load() == 0; }, 60);
        DlStatus status = dl->status.load();
        DL_Close(dl);
        return status;
    }
};

std::string Name(const char *prefix, size_t hop, size_t k)
{
    return prefix + std::to_string(hop) + "_" + std::to_string(k);
}

// A chain on server 0 of twenty redirects and the answer, hop j setting
// `each` new cookies named prefix<j>_<k> with values of `size` bytes.
std::vector<Hop> Twenty(const char *prefix, size_t each, size_t size)
{
    std::vector<Hop> hops;
    for (size_t j = 0; j <= static_cast<size_t>(HTTP_MAX_REDIRECTS); j++) {
        Hop hop{0, {}};
        for (size_t k = 0; j < static_cast<size_t>(HTTP_MAX_REDIRECTS) && k < each; k++)
            hop.cookies.push_back(Name(prefix, j, k) + "=" + std::string(size, 'v'));
        hops.push_back(hop);
    }
    return hops;
}

struct BoundsRow {
    const char *name;
    std::vector<Hop> hops;
    size_t servers;
    int downloads;
    // The names the jar must hold, newest first, given the servers' host texts.
    std::vector<std::string> (*kept)(const Chain &chain);
    // The last request carries no Cookie line.
    bool nocookiesent;
};

// The newest cookies of the chain's hops, newest first, as long as the
// jar's bounds let them stay: the per-host count, then the jar's count and
// bytes.
std::vector<std::string> NewestWithinBounds(const Chain &chain)
{
    struct Set {
        std::string host, name;
        size_t bytes;
    };
    std::vector<Set> all;
    for (const Hop &hop : chain.hops)
        for (const std::string &c : hop.cookies) {
            size_t eq = c.find('=');
            std::string host = chain.Host(hop.server);
            all.insert(all.begin(), {host, c.substr(0, eq), host.size() + c.size() - 1});
        }
    std::vector<std::string> kept;
    size_t bytes = 0;
    std::vector<std::pair<std::string, int>> perhost;
    for (const Set &s : all) {
        if (s.bytes - s.host.size() > COOKIE_MAX_BYTES)
            continue;
        int *n = nullptr;
        for (auto &[host, count] : perhost)
            if (host == s.host)
                n = &count;
        if (!n)
            n = &perhost.emplace_back(s.host, 0).second;
        if (*n == COOKIE_MAX_PER_HOST)
            continue;
        if (kept.size() == static_cast<size_t>(COOKIE_MAX_COUNT) || bytes + s.bytes > COOKIE_MAX_JAR_BYTES)
            break;
        ++*n;
        bytes += s.bytes;
        kept.push_back(s.name);
    }
    return kept;
}

std::vector<std::string> Nothing(const Chain &)
{
    return {};
}

std::vector<Hop> SevenServers()
{
    std::vector<Hop> hops;
    for (size_t s = 0; s < 7; s++) {
        Hop hop{s, {}};
        for (size_t k = 0; k < 50; k++)
            hop.cookies.push_back(Name("s", s, k) + "=1");
        hops.push_back(hop);
    }
    hops.push_back({6, {}});
    return hops;
}

std::vector<BoundsRow> BoundsRows()
{
    return {
        // Each is over the size a cookie may have: none is kept.
        {"a new 60 KB cookie on each of twenty redirects", Twenty("big", 1, 60000), 1, 1, Nothing,
         true},
        // Twenty fit the per-host count, not the jar's bytes: the oldest go.
        {"a new 4000-byte cookie on each of twenty redirects", Twenty("large", 1, 4000), 1, 1,
         NewestWithinBounds, false},
        // Sixty on one host: its newest fifty stay.
        {"three new small cookies on each of twenty redirects", Twenty("small", 3, 8), 1, 1,
         NewestWithinBounds, false},
        // 350 across seven hosts: the jar's newest 300 stay, the first host's go.
        {"fifty cookies from each of seven servers", SevenServers(), 7, 1, NewestWithinBounds,
         false},
        // The same cookies again and again: replaced, never piled up.
        {"ten downloads of twenty redirects with 4000-byte cookies", Twenty("again", 1, 4000), 1,
         10, NewestWithinBounds, false},
    };
}

TEST(CookieBounds, RedirectChainsLeaveTheJarWithinItsBounds)
{
    // A sanitizer's runtime starts a thread of its own at the first thread
    // it sees created: one is made first, so that it counts from then on.
    std::thread([] {}).join();
    std::set<int> fds = OpenFds();
    int threads = ThreadCount();
    for (const BoundsRow &row : BoundsRows()) {
        SCOPED_TRACE(row.name);
        Cookie_Monster();
        Chain chain(row.hops, row.servers);
        for (int d = 0; d < row.downloads; d++)
            ASSERT_EQ(chain.Download(), DS_DONE) << "download " << d;

        std::vector<Entry> jar = Jar();
        std::vector<std::string> names;
        size_t bytes = 0, largest = 0;
        int mostperhost = 0;
        for (const Entry &e : jar) {
            names.push_back(e.name);
            bytes += e.host.size() + e.name.size() + e.value.size();
            largest = std::max(largest, e.name.size() + e.value.size());
            int samehost = 0;
            for (const Entry &f : jar)
                samehost += f.host == e.host;
            mostperhost = std::max(mostperhost, samehost);
        }
        EXPECT_LE(largest, COOKIE_MAX_BYTES);
        EXPECT_LE(mostperhost, COOKIE_MAX_PER_HOST);
        EXPECT_LE(jar.size(), static_cast<size_t>(COOKIE_MAX_COUNT));
        EXPECT_LE(bytes, COOKIE_MAX_JAR_BYTES);
        EXPECT_EQ(names, row.kept(chain));
        if (row.nocookiesent) {
            std::vector<std::string> requests = chain.servers[chain.hops.back().server]->Requests();
            ASSERT_FALSE(requests.empty());
            EXPECT_EQ(requests.back().find("Cookie:"), std::string::npos) << requests.back();
        }
    }
    Cookie_Monster();
    EXPECT_EQ(OpenFds(), fds);
    EXPECT_EQ(ThreadCount(), threads);
}

TEST(CookieBounds, CookiesWithControlBytesAreNotStored)
{
    struct Row {
        const char *name;
        std::string setcookie;
        bool stored;
    } rows[] = {
        {"plain", "plain=1", true},
        {"escape in the value", "esc=a\x1b[2Jb", false},
        {"carriage return in the value", "cr=a\rb", false},
        {"tab in the value", "tab=a\tb", false},
        {"delete in the value", "del=a\x7f" "b", false},
        {"bell in the name", "be\x07ll=1", false},
        {"bytes above 127 pass", "utf8=caf\xc3\xa9", true},
    };
    Cookie_Monster();
    Hop first{0, {}};
    std::string expected;
    for (const Row &r : rows) {
        first.cookies.push_back(r.setcookie);
        if (r.stored)
            expected = r.setcookie + (expected.empty() ? "" : "; " + expected);
    }
    // The stored cookies go back on the next request, the refused ones do not.
    Chain chain({first, {0, {}}}, 1);
    ASSERT_EQ(chain.Download(), DS_DONE);
    std::vector<std::string> requests = chain.servers[0]->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].find("\r\nCookie: " + expected + "\r\n"), std::string::npos)
        << requests[1];
    for (const Row &r : rows) {
        bool found = false;
        for (const Entry &e : Jar())
            found = found || r.setcookie == e.name + "=" + e.value;
        EXPECT_EQ(found, r.stored) << r.name;
    }

    // The same texts fed directly: the refused ones leave an entry of the same
    // key as it was.
    Cookie_Feed("h", 0, "esc", "old");
    Cookie_Feed("h", 0, "esc", "a\x1b" "b");
    Cookie_Feed("h", 0, "esc", std::string(COOKIE_MAX_BYTES, 'x').c_str());
    Cookie_Feed("h", 0, "fits", std::string(COOKIE_MAX_BYTES - 4, 'x').c_str());
    char line[8192];
    Cookie_Regurgitate("h", 0, line, sizeof line);
    EXPECT_EQ(std::string(line), "Cookie: fits=" + std::string(COOKIE_MAX_BYTES - 4, 'x') +
                                     "; esc=old\r\n");
    Cookie_Monster();
}

// Which Set-Cookie values say Secure, and so are kept over https only.
TEST(CookieBounds, SecureCookiesAreKeptOnlyOverHttps)
{
    const struct Row {
        const char *setcookie;
        bool secure;
    } rows[] = {
        {"a=1; Secure", true},
        {"a=1;secure", true},
        {"a=1; Path=/;  SECURE  ; HttpOnly", true},
        {"a=1; Secure=no", true},
        {"a=1;\tsecure\t", true},
        {"a=1", false},
        {"a=1; Path=/secure", false},
        {"a=1; Securely", false},
        {"a=1; HttpOnly", false},
        {"secure=1", false},
    };
    for (const Row &r : rows) {
        const std::string text = r.setcookie;
        for (int scope : {COOKIE_SCOPE_HTTP, COOKIE_SCOPE_HTTPS}) {
            Cookie_Monster();
            Cookie_Parse("h", scope, text.data(), text.data() + text.size());
            char line[64];
            Cookie_Regurgitate("h", scope, line, sizeof line);
            bool kept = scope == COOKIE_SCOPE_HTTPS || !r.secure;
            EXPECT_EQ(std::string(line),
                      kept ? "Cookie: " + text.substr(0, text.find(';')) + "\r\n" : "")
                << r.setcookie << " for scope " << scope;
            // Never sent under the other scheme.
            Cookie_Regurgitate("h", 1 - scope, line, sizeof line);
            EXPECT_EQ(std::string(line), "") << r.setcookie << " for scope " << scope;
        }
    }
    Cookie_Monster();
}

} // namespace
