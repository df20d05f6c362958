// Real downloads from nginx over loopback into a memory pipe, compared byte
// for byte with what nginx serves.
#include "download_support.h"

#include "cookies.h"
#include "dlrecord.h"
#include "vfspipe.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>
#include <string>

using namespace vyrtest;

namespace {

// The two redirects differ in the Location they send: /redirect gives a full URL, while
// absolute_redirect off makes /relative send "/file.bin" as it stands. The /echo page returns the
// Cookie header it received, so a test can see what the client sent.
constexpr const char *CONFIG = R"(
    location = /redirect { return 302 /file.bin; }
    location = /relative { absolute_redirect off; return 301 /file.bin; }
    location /ssi/ { ssi on; }
    location = /setcookie {
        add_header Set-Cookie "session=abc123; Path=/; HttpOnly";
        add_header Set-Cookie "theme=dark";
        return 200 "set\n";
    }
    location = /echo { return 200 "cookie=[$http_cookie]\n"; }
)";

// Each test gets a fixture object, and so a server and a set of files, of its own.
struct Nginx : ::testing::Test {
    void SetUp() override
    {
        // Skipping here leaves SetUp at once, and GoogleTest then does not run the test's body, so
        // nothing below may be needed for a clean skip.
        if (!NginxServer::Installed())
            GTEST_SKIP() << "nginx is not installed at " << NGINX_BINARY
                         << "; tools/setup.sh installs it";
        Cookie_Monster();
        // The fixed seed gives the same bytes in every run, so a failure can be repeated.
        std::mt19937 rng(42);
        file.resize((1 << 20) + 7);
        for (char &c : file)
            c = static_cast<char>(rng());
        ASSERT_TRUE(nginx.Start(CONFIG)) << nginx.error;
        WriteFile(nginx.Root() + "/file.bin", file);
        // An SSI page has no length known in advance: nginx sends it chunked.
        ssi = "begin\n" + file.substr(0, 50000) + "\nend\n";
        // The directory has to exist before the page can be written into it.
        mkdir((nginx.Root() + "/ssi").c_str(), 0755);
        WriteFile(nginx.Root() + "/ssi/page.html", ssi);
    }

    NginxServer nginx;
    std::string file;
    std::string ssi;
};

// Runs url on a worker, reading the pipe from the completion callback.
std::string completed;
// Leaves "(failed)" behind for a download that did not succeed, which tells it apart from an empty
// body.
void TakeBody(DlRecord *dl)
{
    completed = dl->status.load() == DS_DONE ? DrainPipe(dl->file) : "(failed)";
}

// Returns the final status and hands out the body through a pointer. If no record can be made,
// *body stays as it was.
DlStatus Download(const std::string &url, std::string *body, int *replycode = nullptr)
{
    completed.clear();
    DlRecord *dl = DL_Create(url.c_str());
    if (!dl)
        return DS_FAILED;
    DL_CreateThread(dl, VFSPIPE_Open(), TakeBody);
    // The worker writes completed, so it must not be read before the worker is done.
    WaitFor([&] { return dl->threadenable.load() == 0; }, 30);
    // The status and the reply code are copied out before the record is closed.
    DlStatus s = dl->status.load();
    if (replycode)
        *replycode = dl->replycode.load();
    DL_Close(dl);
    *body = completed;
    return s;
}

TEST_F(Nginx, FileWithContentLength)
{
    std::string body;
    ASSERT_EQ(Download(nginx.Url("/file.bin"), &body), DS_DONE) << LogText();
    EXPECT_EQ(body.size(), file.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing a megabyte of binary data; the
    // sizes above give a readable hint.
    EXPECT_TRUE(body == file);
}

// A long body with a Content-Length, through the worker into a pipe.
TEST_F(Nginx, LongFileWithContentLength)
{
    std::string big;
    big.reserve((24 << 20) + 7);
    while (big.size() < (24u << 20))
        big += file;
    // The file has 1048583 bytes, so the loop stops after 24 copies at 25165992, and this cuts
    // them to 25165831.
    big.resize((24 << 20) + 7);
    WriteFile(nginx.Root() + "/big.bin", big);
    std::string body;
    ASSERT_EQ(Download(nginx.Url("/big.bin"), &body), DS_DONE) << LogText();
    EXPECT_EQ(body.size(), big.size());
    EXPECT_TRUE(body == big);
}

TEST_F(Nginx, ChunkedResponse)
{
    std::string body;
    ASSERT_EQ(Download(nginx.Url("/ssi/page.html"), &body), DS_DONE) << LogText();
    EXPECT_EQ(body.size(), ssi.size());
    EXPECT_TRUE(body == ssi);
}

TEST_F(Nginx, RedirectsAbsoluteAndRelative)
{
    for (const char *path : {"/redirect", "/relative"}) {
        std::string body;
        ASSERT_EQ(Download(nginx.Url(path), &body), DS_DONE) << path << LogText();
        EXPECT_TRUE(body == file) << path;
    }
    std::string log = LogText();
    // The two log lines prove that each form of Location was really followed, the absolute and the
    // relative one.
    EXPECT_NE(log.find("HTTP: 302 Moved (http://127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("HTTP: 301 Moved (/file.bin)\n"), std::string::npos) << log;
}

TEST_F(Nginx, NotFoundFails)
{
    std::string body;
    int code = 0;
    EXPECT_EQ(Download(nginx.Url("/missing.bin"), &body, &code), DS_FAILED);
    EXPECT_EQ(code, 404);
    EXPECT_NE(LogText().find("HTTP: 404 Not Found\n"), std::string::npos) << LogText();
}

TEST_F(Nginx, CookiesSetByOneResponseAreSentWithTheNext)
{
    std::string body;
    ASSERT_EQ(Download(nginx.Url("/echo"), &body), DS_DONE);
    EXPECT_EQ(body, "cookie=[]\n");
    ASSERT_EQ(Download(nginx.Url("/setcookie"), &body), DS_DONE);
    EXPECT_EQ(body, "set\n");
    ASSERT_EQ(Download(nginx.Url("/echo"), &body), DS_DONE);
    // The cookie set last comes first, and attributes such as Path and HttpOnly are not sent back.
    EXPECT_EQ(body, "cookie=[theme=dark; session=abc123]\n");
}

} // namespace
