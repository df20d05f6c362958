// Where the engine is found, and the argument vector built for it.
#include "cmdline.h"
#include "engineloc.h"
#include "engineupdate.h"
#include "launch_support.h"
#include "plugprops.h"
#include "sys_linux_threads.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using vyrtest::EngineHome;
using vyrtest::ScopedEnv;

// Copies the path out of its fixed-size buffer, so that the expectations compare strings and not
// pointers.
std::string Path(const char *file)
{
    char out[PLUG_PATH_SIZE];
    Plug_EngineFilePath(out, file);
    return out;
}

TEST(EngineLocation, FolderFollowsHome)
{
    {
        ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(Path(PLUG_ENGINE_FILE), "/home/u/.vyr/curtestgl");
        EXPECT_EQ(Path(PLUG_PENDING_FILE), "/home/u/.vyr/pendingtestgl.tmp");
        // The folder has 13 characters, so with its terminator it takes 14 of the 16 bytes.
        char buf[16];
        EXPECT_EQ(EngineFolder_GetPath(buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "/home/u/.vyr/");
        // Ten bytes hold nine characters and the terminator. The result is still 1, so the return
        // value does not tell a cut path from a whole one.
        EXPECT_EQ(EngineFolder_GetPath(buf, 10), 1);
        EXPECT_STREQ(buf, "/home/u/.") << "cut to size - 1 characters";
    }
    // A HOME that names no absolute folder is passed over for the password
    // database's, never taken relative to wherever the host runs.
    passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    // Copied into a string at once, because getpwuid returns static storage that a later call may
    // overwrite.
    const std::string own = std::string(pw->pw_dir) + "/.vyr/curtestgl";
    for (const char *value : {static_cast<const char *>(nullptr), "", "relative", "."}) {
        ScopedEnv home("HOME", value);
        EXPECT_EQ(Path(PLUG_ENGINE_FILE), own) << (value ? value : "(unset)");
        char buf[PLUG_PATH_SIZE];
        EXPECT_EQ(EngineFolder_GetPath(buf, sizeof buf), 1) << (value ? value : "(unset)");
    }
    {
        // 1016 + "/.vyr/" is 1022 characters: one left for each file name.
        std::string longhome = "/" + std::string(1015, 'h');
        ScopedEnv home("HOME", longhome.c_str());
        // The one letter is character 1023, and the terminator takes byte 1024. Both names shrink
        // to their first letter, and the two paths still differ.
        EXPECT_EQ(Path(PLUG_ENGINE_FILE), longhome + "/.vyr/c");
        EXPECT_EQ(Path(PLUG_PENDING_FILE), longhome + "/.vyr/p");
    }
}

TEST(EngineLocation, HomeThatLeavesNoRoomIsRefusedWithoutTheLock)
{
    // One "h" more than the longest home that works: 1017 characters and the 6 of "/.vyr/" make
    // 1023, which leaves none for a file name.
    std::string longhome = "/" + std::string(1016, 'h');
    ScopedEnv home("HOME", longhome.c_str());
    Plug_GetFuncs(1);
    // Holding the global lock here: a lookup that took it would never return.
    ScopedMutex held(globalmutex);
    char out[PLUG_PATH_SIZE] = "";
    EXPECT_EQ(Plug_GetDownloadedName(out, sizeof out), 0);
    EXPECT_STREQ(out, "");
}

TEST(EngineLocation, LookupReportsPromotesAndAcceptsADirectory)
{
    EngineHome home(false);
    // base starts with text in it, so finding it empty afterwards shows that a failed lookup
    // clears it.
    char out[PLUG_PATH_SIZE] = "", base[PLUG_PATH_SIZE] = "left over";
    EXPECT_EQ(Plug_GetBinaryName(out, sizeof out, base, sizeof base), 0) << "nothing installed";
    EXPECT_STREQ(out, "");
    EXPECT_STREQ(base, "");
    EXPECT_FALSE(Update_GetEngineDownloadProgress().open)
        << "the test's engine address names nothing to fetch";

    vyrtest::WriteFile(home.Current(), "old", 0500);
    vyrtest::WriteFile(home.Pending(), "new", 0500);
    // The lookup itself moves the pending engine into place. The two files differ in content, so
    // the text read back tells which one is there.
    EXPECT_EQ(Plug_GetDownloadedName(out, sizeof out), 1);
    EXPECT_EQ(std::string(out), home.Current());
    EXPECT_EQ(vyrtest::ReadFile(home.Current()), "new") << "the pending file replaced it";
    EXPECT_NE(access(home.Pending().c_str(), F_OK), 0);

    unlink(home.Current().c_str());
    // A folder now stands where the engine file was. The lookup still reports it, so a result of 1
    // does not mean that the path can be run.
    mkdir(home.Current().c_str(), 0700);
    out[0] = 0;
    EXPECT_EQ(Plug_GetDownloadedName(out, sizeof out), 1) << "any entry counts";
    rmdir(home.Current().c_str());
}

// A pending engine that is a second name for another file of the user's (or
// a link to one) is never promoted: it is removed, and the engine there
// stays.
TEST(EngineLocation, APendingEngineThatIsASecondNameIsRemovedNotPromoted)
{
    for (bool symbolic : {false, true}) {
        SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
        EngineHome home(false);
        vyrtest::TempDir elsewhere;
        const std::string tool = elsewhere.path + "/tool";
        vyrtest::WriteFile(tool, "#!/bin/sh\n", 0700);
        vyrtest::WriteFile(home.Current(), "old", 0500);
        // A hard link cannot cross file systems, so the two temporary folders have to be on the
        // same one; otherwise the test stops here.
        ASSERT_EQ(symbolic ? symlink(tool.c_str(), home.Pending().c_str())
                           : link(tool.c_str(), home.Pending().c_str()),
                  0);
        vyrtest::StderrCapture err;
        char out[PLUG_PATH_SIZE] = "";
        EXPECT_EQ(Plug_GetDownloadedName(out, sizeof out), 1);
        EXPECT_EQ(std::string(out), home.Current());
        EXPECT_EQ(vyrtest::ReadFile(home.Current()), "old") << "not promoted";
        // access follows symbolic links and the tool still exists, so a failure here means that
        // the link itself is gone, not just its target.
        EXPECT_NE(access(home.Pending().c_str(), F_OK), 0) << "removed";
        EXPECT_EQ(vyrtest::ReadFile(tool), "#!/bin/sh\n");
        struct stat st;
        ASSERT_EQ(stat(tool.c_str(), &st), 0);
        // The hard link had raised the count to 2. Back at 1, only the second name was removed and
        // the tool kept its own.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_NE(vyrtest::LogText().find("The new engine " + home.Pending() +
                                          " is not the user's own file with one name: removed\n"),
                  std::string::npos)
            << vyrtest::LogText();
    }
}

TEST(EngineLocation, UnfinishedDownloadHidesTheEngineAndAFinishedOneIsClosed)
{
    EngineHome home(true);
    DlRecord *dl = DL_Create("http://127.0.0.1:9/engine"); // never stepped
    ASSERT_NE(dl, nullptr);
    {
        // The download is adopted under the global lock. The inner scope gives the lock back
        // before the lookups below, which may take it themselves.
        ScopedMutex lock(globalmutex);
        Update_AdoptEngineDownload(dl);
    }
    char out[PLUG_PATH_SIZE] = "";
    // The status is set by hand, so no network is needed. In each of these four states the lookup
    // returns 0, although an engine is installed.
    for (DlStatus s : {DS_WAITING, DS_RESOLVING, DS_REQUESTING, DS_RECEIVING}) {
        dl->status = s;
        EXPECT_EQ(Plug_GetDownloadedName(out, sizeof out), 0) << "status " << s;
        EXPECT_STREQ(out, "");
    }
    // A failed download counts as finished, so the installed engine is reported again. The same
    // lookup closes the download, and dl must not be used after it.
    dl->status = DS_FAILED;
    EXPECT_EQ(Plug_GetDownloadedName(out, sizeof out), 1);
    EXPECT_EQ(std::string(out), home.Current());
    EXPECT_FALSE(Update_GetEngineDownloadProgress().open) << "closed and cleared";
}

TEST(EngineCommandLine, SanitisesPageText)
{
    // cleanarg has two results, hence two expected columns: the copy it returns and the buffer it
    // changes. Leading blanks, control bytes and bytes from 0x80 up are skipped in the copy but
    // stay in the buffer. If the first character after them is "+" or "-", the copy is "badarg"
    // and the buffer keeps its text. Further on, quotes, semicolons and control bytes turn into
    // "?" in both.
    struct Row {
        const char *in;
        const char *out;
        const char *inplace;
    } rows[] = {
        {"server:27500", "server:27500", "server:27500"},
        {"  \t+connect", "badarg", "  \t+connect"},
        {"\x80\xff-x", "badarg", "\x80\xff-x"},
        {"a\"b;c\x01", "a?b?c?", "a?b?c?"},
        {" \x01 kept\xe9", "kept\xe9", " \x01 kept\xe9"},
        {"", "", ""},
        // A "+" or "-" behind a blank would begin a command or a switch once
        // the engine joins its arguments into one line.
        {"1.2.3.4 +exec evil.cfg", "1.2.3.4 ?exec evil.cfg", "1.2.3.4 ?exec evil.cfg"},
        {"a\t-b", "a??b", "a??b"},
        {"a\xa0+b \x80-c", "a\xa0?b \x80?c", "a\xa0?b \x80?c"},
        {"a  +-b", "a  ?-b", "a  ?-b"},
        {"x+y-z", "x+y-z", "x+y-z"},
        {" a +", "a ?", " a ?"},
    };
    for (const Row &r : rows) {
        char text[64];
        // cleanarg writes into its argument, so the literal is copied first. Each row has to fit
        // the 64 bytes with its terminator.
        std::strcpy(text, r.in);
        char *arg = cleanarg(text);
        ASSERT_NE(arg, nullptr);
        EXPECT_STREQ(arg, r.out) << "input \"" << r.in << "\"";
        EXPECT_STREQ(text, r.inplace) << "input \"" << r.in << "\"";
        // The returned text is an allocation of its own, which the caller frees.
        std::free(arg);
    }
}

// One context setting per row, and the vector and the printable line it
// gives. "E" stands for the engine's path.
struct VectorCase {
    const char *name;
    PlugMode mode;
    const char *server;
    const char *game;           // null: gamename released to null
    const char *datadownload;   // null: never set
    // The slots offered to Plug_GenCommandline, at most 64: the test's array has 65, and the last
    // one is needed to notice a write too far.
    int capacity;
    std::vector<std::string> expected;
    const char *line;           // null: not checked
};

// Builds a game setting of n further tokens behind "q1": Words(2, "t") gives "q1 t0 t1".
std::string Words(int n, const char *prefix)
{
    std::string s = "q1";
    for (int i = 0; i < n; i++)
        s += " " + std::string(prefix) + std::to_string(i);
    return s;
}

// The vector expected for Words(30, "t"): "q1" becomes "-quake" and each further token takes two
// elements, so 4 + 30 * 2 = 64.
std::vector<std::string> ThirtyTokenVector()
{
    std::vector<std::string> v = {"E", "-autoupdate", "-plugin", "-quake"};
    for (int i = 0; i < 30; i++) {
        v.push_back("-addbasegame");
        v.push_back("t" + std::to_string(i));
    }
    return v; // 64 elements: "-usehome" is the 65th and is dropped
}

TEST(EngineCommandLine, VectorsAndLines)
{
    // A game token ends after 255 characters and the rest is read as the next one, so the 300
    // become a "-basegame" of 255 and an "-addbasegame" of 45.
    const std::string word300(300, 'w');
    const std::string game30 = Words(30, "t");
    // Of these 300 characters 255 are expected, in one element. Unlike with the long game word,
    // the other 45 do not turn up in a further element.
    const std::string stream300(300, 's');
    // The elements come in a fixed order: engine path, "-autoupdate", "-plugin", the mode's
    // command with the server, the game, "-usehome", and "-manifest" with its value if one is set.
    // Only the first game token is looked up as a known name; an unknown one follows "-basegame",
    // and later tokens follow "-addbasegame" as they are. No usable first token means "-quake".
    // When the capacity runs out the rest is dropped, even between a command and its value:
    // capacity 4 ends at "+join".
    const VectorCase cases[] = {
        {"default", PM_NONE, "", "q1", nullptr, 64,
         {"E", "-autoupdate", "-plugin", "-quake", "-usehome"},
         "E -autoupdate -plugin -quake -usehome "},
        {"join q2", PM_JOIN, "10.0.0.1:27910", "q2", nullptr, 64,
         {"E", "-autoupdate", "-plugin", "+join", "10.0.0.1:27910", "-q2", "-usehome"}, nullptr},
        {"stream", PM_STREAM, "1@qtv:27599", "q3", nullptr, 63,
         {"E", "-autoupdate", "-plugin", "+qtvplay", "1@qtv:27599", "-q3", "-usehome"}, nullptr},
        {"empty map is quoted", PM_MAP, "", "hexen2", nullptr, 64,
         {"E", "-autoupdate", "-plugin", "+map", "", "-hexen2", "-usehome"},
         "E -autoupdate -plugin +map \"\" -hexen2 -usehome "},
        {"spaced server is quoted", PM_JOIN, "a b", "nex", nullptr, 64,
         {"E", "-autoupdate", "-plugin", "+join", "a b", "-nexuiz", "-usehome"},
         "E -autoupdate -plugin +join \"a b\" -nexuiz -usehome "},
        {"command inside the server", PM_JOIN, "1.2.3.4 +exec evil.cfg", "q1", nullptr, 64,
         {"E", "-autoupdate", "-plugin", "+join", "1.2.3.4 ?exec evil.cfg", "-quake", "-usehome"},
         "E -autoupdate -plugin +join \"1.2.3.4 ?exec evil.cfg\" -quake -usehome "},
        {"switches inside game folders", PM_NONE, "", "\"a -b\" \"c\t+d\"", "m +e", 64,
         {"E", "-autoupdate", "-plugin", "-basegame", "a ?b", "-addbasegame", "c??d", "-usehome",
          "-manifest", "m ?e"}, nullptr},
        {"quote in server", PM_JOIN, "x\"y", "hl", nullptr, 64,
         {"E", "-autoupdate", "-plugin", "+join", "x?y", "-halflife", "-usehome"}, nullptr},
        {"further tokens", PM_NONE, "", "q1 A B", nullptr, 64,
         {"E", "-autoupdate", "-plugin", "-quake", "-addbasegame", "A", "-addbasegame", "B",
          "-usehome"}, nullptr},
        {"further q2 not looked up", PM_NONE, "", "quake q2", nullptr, 64,
         {"E", "-autoupdate", "-plugin", "-quake", "-addbasegame", "q2", "-usehome"}, nullptr},
        {"case counts", PM_NONE, "", "Quake", nullptr, 64,
         {"E", "-autoupdate", "-plugin", "-basegame", "Quake", "-usehome"}, nullptr},
        {"dash game", PM_NONE, "", "-evil", nullptr, 64,
         {"E", "-autoupdate", "-plugin", "-basegame", "badarg", "-usehome"}, nullptr},
        {"blank game", PM_NONE, "", "  \t ", nullptr, 64,
         {"E", "-autoupdate", "-plugin", "-quake", "-usehome"}, nullptr},
        {"comment only", PM_NONE, "", "// nothing", nullptr, 64,
         {"E", "-autoupdate", "-plugin", "-quake", "-usehome"}, nullptr},
        {"empty quoted", PM_NONE, "", "\"\" id1", nullptr, 64,
         {"E", "-autoupdate", "-plugin", "-quake", "-addbasegame", "id1", "-usehome"}, nullptr},
        {"null game", PM_NONE, "", nullptr, nullptr, 64,
         {"E", "-autoupdate", "-plugin", "-quake", "-usehome"}, nullptr},
        {"300-character word", PM_NONE, "", word300.c_str(), nullptr, 64,
         {"E", "-autoupdate", "-plugin", "-basegame", std::string(255, 'w'), "-addbasegame",
          std::string(45, 'w'), "-usehome"}, nullptr},
        {"unclosed quote", PM_NONE, "", "q1 \"open ended", nullptr, 64,
         {"E", "-autoupdate", "-plugin", "-quake", "-addbasegame", "open ended", "-usehome"},
         nullptr},
        {"empty manifest", PM_NONE, "", "q1", "", 64,
         {"E", "-autoupdate", "-plugin", "-quake", "-usehome", "-manifest", ""},
         "E -autoupdate -plugin -quake -usehome -manifest \"\" "},
        {"manifest", PM_NONE, "", "q2", "http://x/m;1", 64,
         {"E", "-autoupdate", "-plugin", "-q2", "-usehome", "-manifest", "http://x/m?1"}, nullptr},
        {"capacity 4 cuts a pair", PM_JOIN, "s", "q1", nullptr, 4,
         {"E", "-autoupdate", "-plugin", "+join"}, nullptr},
        {"capacity 3", PM_JOIN, "s", "q1", nullptr, 3, {"E", "-autoupdate", "-plugin"}, nullptr},
        {"capacity 1", PM_NONE, "", "q1", nullptr, 1, {"E"}, nullptr},
        {"capacity 0", PM_NONE, "", "q1", nullptr, 0, {}, nullptr},
        {"31 tokens fill 64", PM_NONE, "", game30.c_str(), nullptr, 64, ThirtyTokenVector(),
         nullptr},
        {"300-character stream kept whole", PM_STREAM, stream300.c_str(), "q1", nullptr, 64,
         {"E", "-autoupdate", "-plugin", "+qtvplay", std::string(255, 's'), "-quake",
          "-usehome"}, nullptr},
    };

    EngineHome home(true);
    for (const VectorCase &c : cases) {
        SCOPED_TRACE(c.name);
        PlugHostHooks hooks = {nullptr, nullptr};
        PlugContext *ctx = Plug_CreateContext(&home, &hooks);
        ctx->mode = c.mode;
        // strncpy adds no terminator when the text fills the count, so for a server longer than
        // the field the last byte has to be zero already.
        std::strncpy(ctx->serveraddress, c.server, sizeof ctx->serveraddress - 1);
        // The new context already holds an allocated game name, which has to be freed before it is
        // replaced or set to null.
        std::free(ctx->gamename);
        ctx->gamename = c.game ? strdup(c.game) : nullptr;
        if (c.datadownload)
            ctx->datadownload = strdup(c.datadownload);

        // The engine's path depends on the temporary home and is known only at run time, so a copy
        // of the row gets it in place of "E". Only an element that is exactly "E" is replaced.
        std::vector<std::string> expected = c.expected;
        for (std::string &e : expected)
            if (e == "E")
                e = home.Current();
        // The 65th slot is for the check after the call: with a capacity of 64 and a full vector,
        // argv[n] is argv[64].
        char *argv[65];
        for (char *&a : argv)
            a = reinterpret_cast<char *>(1); // unwritten slots keep this
        int n = Plug_GenCommandline(ctx, argv, c.capacity);
        // Copies the text, so the elements can be freed below whatever the comparison finds.
        std::vector<std::string> got(argv, argv + n);
        EXPECT_EQ(got, expected);
        // The marker is not null, so this also shows that no closing null pointer is written. A
        // caller that hands the vector to exec has to add one.
        EXPECT_EQ(argv[n], reinterpret_cast<char *>(1)) << "no slot past the last element";
        // Each element is an allocation that belongs to the caller, the engine's path included.
        for (int i = 0; i < n; i++)
            std::free(argv[i]);

        if (c.line) {
            std::string line = c.line;
            // Only the leading "E" is replaced. In the line every argument is followed by a blank,
            // the last one too, and an empty argument or one with a blank in it is quoted.
            line.replace(0, 1, home.Current());
            char buf[2048] = "";
            // This is the second pass over the same context, whose text the first one has already
            // cleaned. The "?" characters stay as they are, so line and vector agree.
            EXPECT_EQ(Plug_GenCommandlineString(ctx, buf, sizeof buf), 1);
            EXPECT_EQ(std::string(buf), line);
        }
        Plug_DestroyContext(ctx);
    }
}

// Building a command line changes the context: the cleaned server and manifest texts replace the
// ones that were set, and the original characters are lost.
TEST(EngineCommandLine, SanitisingStaysInTheContext)
{
    EngineHome home(true);
    PlugHostHooks hooks = {nullptr, nullptr};
    PlugContext *ctx = Plug_CreateContext(&home, &hooks);
    ctx->mode = PM_JOIN;
    std::strcpy(ctx->serveraddress, "a\"b");
    // The text is altered where it stands, so it has to be a writable copy and not the literal.
    ctx->datadownload = strdup("m;n");
    char buf[2048] = "";
    ASSERT_EQ(Plug_GenCommandlineString(ctx, buf, sizeof buf), 1);
    EXPECT_STREQ(ctx->serveraddress, "a?b");
    EXPECT_STREQ(ctx->datadownload, "m?n");
    Plug_DestroyContext(ctx);
}

TEST(EngineCommandLine, PrintableLineIsAppendedAndCut)
{
    EngineHome home(true);
    PlugHostHooks hooks = {nullptr, nullptr};
    PlugContext *ctx = Plug_CreateContext(&home, &hooks);
    // Neither mode nor game is set here, so this line rests on the defaults of a new context: no
    // server command, and "-quake" as the game.
    std::string full = home.Current() + " -autoupdate -plugin -quake -usehome ";

    // The line goes behind the text already in the buffer, so a caller has to pass a terminated
    // string, if only an empty one.
    char buf[2048] = "run: ";
    ASSERT_EQ(Plug_GenCommandlineString(ctx, buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), "run: " + full);

    // Twenty bytes leave room for 19 characters. The call still returns 1, so a caller cannot tell
    // from the result that the line was cut.
    char small[20] = "";
    ASSERT_EQ(Plug_GenCommandlineString(ctx, small, sizeof small), 1);
    EXPECT_EQ(std::string(small), full.substr(0, 19)) << "cut silently at size - 1";
    Plug_DestroyContext(ctx);
}

TEST(EngineCommandLine, NoEngineBuildsNothing)
{
    EngineHome home(false);
    PlugHostHooks hooks = {nullptr, nullptr};
    PlugContext *ctx = Plug_CreateContext(&home, &hooks);
    ctx->mode = PM_JOIN;
    // The quote is a probe: cleaning would turn it into "?", so finding it unchanged at the end
    // shows that both calls gave up before they touched the context.
    std::strcpy(ctx->serveraddress, "a\"b");
    char buf[64] = "unchanged";
    EXPECT_EQ(Plug_GenCommandlineString(ctx, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "unchanged");
    // Left uninitialised on purpose of the check below: a result of 0 means there is no element to
    // read or free.
    char *argv[8];
    EXPECT_EQ(Plug_GenCommandline(ctx, argv, 8), 0);
    EXPECT_STREQ(ctx->serveraddress, "a\"b") << "nothing was taken into a vector";
    // One such line in the log is enough here, so the check does not tell which of the two calls
    // wrote it.
    EXPECT_NE(vyrtest::LogText().find("Unable to determine what to run\n"), std::string::npos);
    Plug_DestroyContext(ctx);
}

} // namespace
