// The engine's partial file on a real folder: what it writes and hashes,
// what it keeps across transfers and processes, what it removes, and the
// install that makes it the pending engine.
#include "enginefile.h"
#include "launch_support.h"
#include "sys_lockfile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <limits.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using vyrtest::FolderEntries;
using vyrtest::ReadFile;
using vyrtest::Sha256;

// The default address for the sinks opened here. Nothing connects to it; it counts as text,
// because a later open compares it with the first line of the side file.
constexpr const char *URL = "http://127.0.0.1:1/engine";
// The total that means the length of the body is not known. Restart accepts it, Total gives it
// back for a sink that started empty, and the side file writes it as "-".
constexpr uint64_t UNKNOWN = UINT64_MAX;

// Masks off the file type, so the result lies between 0 and 07777. The -1 of a failed stat is
// therefore no possible mode, and the tests also use it to see that a file is gone.
int Mode(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A per-user folder and the sink opened in it, holding the lock as the
// engine download does.
struct Folder {
    vyrtest::TempDir dir;
    // Built from dir, so it has to be declared after it: members are initialised in declaration
    // order. The slash at the end lets the file names below be appended directly.
    std::string path = dir.path + "/";
    std::string Lock() const { return path + "download.lock"; }
    std::string Partial() const { return path + ENGINE_PARTIAL_FILE; }
    std::string Side() const { return path + ENGINE_VALIDATOR_FILE; }
    std::string Pending() const { return path + "pendingtestgl.tmp"; }

    // Takes the lock first and hands its descriptor to the sink, which gives it up when it closes.
    // A test must therefore close one sink before it opens the next in the same folder.
    VfsFile *Open(const std::string &sha, const char *url = URL)
    {
        int lock = Sys_TryLockFile(Lock().c_str());
        // Descriptors 0 to 2 are the standard streams, so a lock that was really taken has 3 or
        // more. This is an EXPECT because an ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_GE(lock, 3);
        return EngineFile_Open(path.c_str(), url, sha.c_str(), Lock().c_str(), lock);
    }
    // The sink opened and started over for a body of total bytes whose
    // response carried validator, with its first bytes written; null (the
    // test failed) when one of these does not work.
    VfsFile *Begun(const std::string &sha, const char *validator, uint64_t total,
                   const std::string &first);
};

// True if the sink took the whole piece; a short count is a failure too. The size goes through an
// int, so a piece has to stay below 2 GiB.
bool Write(VfsFile *f, const std::string &bytes)
{
    return f->WriteBytes(f, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
}

VfsFile *Folder::Begun(const std::string &sha, const char *validator, uint64_t total,
                       const std::string &first)
{
    VfsFile *file = Open(sha);
    // The chain stops at the first step that fails, so nothing is written to a sink that refused
    // its restart.
    bool ok = file && file->resume->Restart(file, validator, total) == 1 && Write(file, first);
    EXPECT_TRUE(ok);
    // A sink that opened but failed later is closed here. The caller owes a Close just for a
    // non-null result.
    if (!ok && file)
        file->Close(file);
    return ok ? file : nullptr;
}

// The descriptor this process holds on path, or -1.
int FdOn(const std::string &path)
{
    // Reads where the links under /proc/self/fd point and compares the text exactly, so path must
    // be absolute and free of symbolic links. A file that was renamed or removed no longer
    // matches, even while its descriptor is open.
    for (int fd : vyrtest::OpenFds()) {
        char link[PATH_MAX];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
        // readlink writes no terminating null, so the string is cut to the n bytes it reported. A
        // descriptor that has closed since the listing gives -1 and is passed over.
        if (n > 0 && std::string(link, static_cast<size_t>(n)) == path)
            return fd;
    }
    return -1;
}

TEST(EngineFile, WritesHashesAndInstallsAsThePendingEngine)
{
    Folder f;
    const std::string engine = "the engine's bytes";
    VfsFile *file = f.Open(Sha256(engine));
    ASSERT_NE(file, nullptr);
    ASSERT_NE(file->resume, nullptr);
    int fd = FdOn(f.Partial());
    EXPECT_GE(fd, 3);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(Mode(f.Partial()), 0600);
    EXPECT_EQ(Sys_TryLockFile(f.Lock().c_str()), SYS_LOCK_BUSY) << "the sink holds the lock";

    EXPECT_EQ(file->resume->Restart(file, "\"v1\"", engine.size()), 1);
    EXPECT_TRUE(Write(file, engine.substr(0, 5)));
    EXPECT_TRUE(Write(file, engine.substr(5)));
    EXPECT_EQ(file->GetLen(file), static_cast<int64_t>(engine.size()));
    char none[4];
    EXPECT_EQ(file->ReadBytes(file, none, sizeof none), 0) << "a sink gives nothing back";
    EXPECT_EQ(ReadFile(f.Partial()), engine) << "on disk as it arrives";
    EXPECT_EQ(file->resume->Settle(file, 1), 1) << "the right bytes stand, pieced or not";

    EXPECT_EQ(EngineFile_Install(file, f.Pending().c_str()), EI_INSTALLED);
    // Once in place it can be run at once, by a start that promotes it
    // while this sink is still open: no descriptor writes to it any more.
    EXPECT_EQ(FdOn(f.Pending()), -1) << "a writer left on the engine makes its exec fail";
    file->Close(file);
    EXPECT_EQ(ReadFile(f.Pending()), engine);
    EXPECT_EQ(Mode(f.Pending()), 0500);
    EXPECT_EQ(FolderEntries(f.dir.path), std::vector<std::string>{"pendingtestgl.tmp"})
        << "no partial file, side file or lock file left";
    EXPECT_EQ(FdOn(f.Partial()), -1);
}

TEST(EngineFile, KeepsItsBytesAndValidatorForALaterOpen)
{
    Folder f;
    // Every byte is the same, so a resume at a wrong position would show in the length and the
    // digest, not in how the content looks.
    const std::string engine(300000, 'e');
    {
        VfsFile *file =
            f.Begun(Sha256(engine), "\"etag-1\"", engine.size(), engine.substr(0, 100000));
        ASSERT_NE(file, nullptr);
        file->Close(file); // cut: the process goes on another day
    }
    EXPECT_EQ(ReadFile(f.Partial()).size(), 100000u);
    // The format of the side file: URL, validator and total length, each ended by a newline. The
    // bytes held are not recorded in it; they are the size of the partial file.
    EXPECT_EQ(ReadFile(f.Side()), std::string(URL) + "\n\"etag-1\"\n300000\n");
    EXPECT_EQ(Mode(f.Side()), 0600);

    VfsFile *file = f.Open(Sha256(engine));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->resume->Held(file), 100000u);
    EXPECT_EQ(file->GetLen(file), 100000);
    EXPECT_STREQ(file->resume->Validator(file), "\"etag-1\"");
    EXPECT_EQ(file->resume->Total(file), engine.size());
    // No Restart comes first, as that would drop the 100000 bytes held. The write goes on behind
    // them and adds the 200000 still to come.
    ASSERT_TRUE(Write(file, engine.substr(100000)));
    EXPECT_EQ(EngineFile_Install(file, f.Pending().c_str()), EI_INSTALLED)
        << "the digest covers the bytes from before too";
    file->Close(file);
    EXPECT_EQ(ReadFile(f.Pending()), engine);
    EXPECT_EQ(FolderEntries(f.dir.path), std::vector<std::string>{"pendingtestgl.tmp"});
}

// What a later open finds decides whether the bytes are kept.
TEST(EngineFile, StartsEmptyUnlessTheSideFileNamesTheSameDownload)
{
    const std::string held = "0123456789";
    const struct {
        const char *name;
        std::string side; // "" for none
        const char *url;
        bool kept;
    } cases[] = {
        {"same URL, validator and a length", std::string(URL) + "\n\"a\"\n14\n", URL, true},
        {"length unknown", std::string(URL) + "\nMon, 21 Dec 2026 01:00:00 GMT\n-\n", URL, true},
        {"no side file", "", URL, false},
        {"another URL", "http://127.0.0.1:2/engine\n\"a\"\n20\n", URL, false},
        {"no validator", std::string(URL) + "\n\n20\n", URL, false},
        {"held bytes past the length", std::string(URL) + "\n\"a\"\n5\n", URL, false},
        {"a line short", std::string(URL) + "\n\"a\"\n", URL, false},
        {"a length that is no number", std::string(URL) + "\n\"a\"\n2x\n", URL, false},
        {"a line too many", std::string(URL) + "\n\"a\"\n20\nmore\n", URL, false},
        // The validator goes into a request line as it is: only what a
        // server's validator may hold is taken.
        {"a CR in the validator", std::string(URL) + "\n\"a\rX-Evil: 1\"\n14\n", URL, false},
        {"an escape in the validator", std::string(URL) + "\n\"a\x1b[2J\"\n14\n", URL, false},
        {"DEL in the validator", std::string(URL) + "\n\"a\x7f\"\n14\n", URL, false},
        {"a byte past ASCII in the validator", std::string(URL) + "\n\"caf\xc3\xa9\"\n14\n",
         URL, false},
        {"a blank around the validator", std::string(URL) + "\n \"a\"\n14\n", URL, false},
    };
    for (const auto &c : cases) {
        Folder f;
        vyrtest::WriteFile(f.Partial(), held, 0600);
        if (!c.side.empty())
            vyrtest::WriteFile(f.Side(), c.side, 0600);
        VfsFile *file = f.Open(Sha256(held + "rest"), c.url);
        ASSERT_NE(file, nullptr) << c.name;
        EXPECT_EQ(file->resume->Held(file), c.kept ? held.size() : 0u) << c.name;
        EXPECT_EQ(ReadFile(f.Partial()), c.kept ? held : "") << c.name;
        if (!c.kept) {
            EXPECT_STREQ(file->resume->Validator(file), "") << c.name;
            EXPECT_EQ(file->resume->Total(file), UNKNOWN) << c.name;
            EXPECT_EQ(Mode(f.Side()), -1) << c.name << ": the side file went with the bytes";
        }
        ASSERT_TRUE(Write(file, c.kept ? "rest" : held + "rest")) << c.name;
        EXPECT_EQ(EngineFile_Install(file, f.Pending().c_str()), EI_INSTALLED) << c.name;
        file->Close(file);
    }
}

// A name of the partial file or its side files that is a second name (or a
// link) for another file of the user's: the file is never written, cut or
// made the engine; the name is removed and made anew.
TEST(EngineFile, ANameThatIsASecondNameForAnotherFileIsMadeAnew)
{
    const std::string engine = "the engine's bytes";
    const std::string theirs = "0123456789";
    const std::string side = std::string(URL) + "\n\"a\"\n" + std::to_string(engine.size()) +
                             "\n";
    const struct {
        const char *name;
        const char *file; // the name in the folder
        bool symbolic;    // a symbolic link instead of a hard one
        const char *partial; // the partial file's bytes where it is not the link, else null
    } cases[] = {
        {"the partial file", ENGINE_PARTIAL_FILE, false, nullptr},
        {"the partial file, a symbolic link", ENGINE_PARTIAL_FILE, true, nullptr},
        {"the side file", ENGINE_VALIDATOR_FILE, false, "0123456789"},
        {"the side file's temporary name", ENGINE_VALIDATOR_TEMP, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        vyrtest::TempDir elsewhere;
        const std::string other = elsewhere.path + "/notes";
        // What the user's file holds: bytes that look like a download's
        // start, or like its side file.
        const bool isside = std::string(c.file) == ENGINE_VALIDATOR_FILE;
        vyrtest::WriteFile(other, isside ? side : theirs, 0600);
        const std::string name = f.path + c.file;
        ASSERT_EQ(c.symbolic ? symlink(other.c_str(), name.c_str()) : link(other.c_str(), name.c_str()),
                  0);
        if (c.partial)
            vyrtest::WriteFile(f.Partial(), c.partial, 0600);
        if (!isside)
            vyrtest::WriteFile(f.Side(), side, 0600);

        VfsFile *file = f.Open(Sha256(engine));
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->resume->Held(file), 0u) << "nothing taken from another file";
        ASSERT_EQ(file->resume->Restart(file, "\"v\"", engine.size()), 1);
        ASSERT_TRUE(Write(file, engine));
        EXPECT_EQ(EngineFile_Install(file, f.Pending().c_str()), EI_INSTALLED);
        file->Close(file);

        EXPECT_EQ(ReadFile(other), isside ? side : theirs) << "the user's file is as it was";
        EXPECT_EQ(Mode(other), 0600);
        struct stat st;
        ASSERT_EQ(stat(other.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u) << "its second name is gone";
        EXPECT_EQ(ReadFile(f.Pending()), engine);
        EXPECT_EQ(FolderEntries(f.dir.path), std::vector<std::string>{"pendingtestgl.tmp"});
    }
}

TEST(EngineFile, ARestartWithoutAValidatorKeepsNothingForALaterStart)
{
    Folder f;
    VfsFile *file = f.Begun(Sha256("whatever"), "\"a\"", 8, "what");
    ASSERT_NE(file, nullptr);
    // Makes sure that the side file exists at this point; otherwise finding it gone after the
    // second Restart would prove nothing.
    ASSERT_NE(Mode(f.Side()), -1);
    // A second response, without a validator: the bytes so far go, and so
    // does the side file that described them.
    ASSERT_EQ(file->resume->Restart(file, "", UNKNOWN), 1);
    EXPECT_EQ(file->resume->Held(file), 0u);
    EXPECT_EQ(Mode(f.Side()), -1);
    ASSERT_TRUE(Write(file, "what"));
    file->Close(file);
    EXPECT_TRUE(FolderEntries(f.dir.path).empty())
        << "bytes without a validator are not kept for a later start";
    // Nor taken up when a partial file without a side file is found.
    vyrtest::WriteFile(f.Partial(), "what", 0600);
    file = f.Open(Sha256("whatever"));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->resume->Held(file), 0u) << "no validator: nothing to go on from";
    file->Close(file);
    EXPECT_TRUE(FolderEntries(f.dir.path).empty()) << "a sink that holds nothing leaves nothing";

    // A validator longer than any ETag is not kept.
    file = f.Open(Sha256("x"));
    ASSERT_NE(file, nullptr);
    const std::string toolong(ENGINE_VALIDATOR_MAX + 1, 'v');
    // One character over the maximum is no error: Restart succeeds and goes on as if the response
    // had carried no validator. Cutting it short instead would store a value the server never
    // sent.
    ASSERT_EQ(file->resume->Restart(file, toolong.c_str(), 1), 1);
    EXPECT_STREQ(file->resume->Validator(file), "");
    EXPECT_EQ(Mode(f.Side()), -1);
    file->Close(file);
}

TEST(EngineFile, OtherBytesNeverInstall)
{
    const std::string engine = "the real engine";
    const std::string other = "a forged engine"; // the same length
    // With 15 bytes on both sides the length check passes, and the digest alone has to refuse the
    // other bytes.
    ASSERT_EQ(engine.size(), other.size());
    {
        // Other bytes from one transfer: refused at the install, removed.
        Folder f;
        VfsFile *file = f.Begun(Sha256(engine), "\"a\"", other.size(), other);
        ASSERT_NE(file, nullptr);
        // The 1 does not say that the bytes are right. With 0 as its argument, Settle is told that
        // nothing was pieced together, so starting over would gain nothing and the verdict is left
        // to the install.
        EXPECT_EQ(file->resume->Settle(file, 0), 1) << "one transfer: the server's bytes";
        vyrtest::StderrCapture err;
        EXPECT_EQ(EngineFile_Install(file, f.Pending().c_str()), EI_MISMATCH);
        file->Close(file);
        EXPECT_TRUE(FolderEntries(f.dir.path).empty());
        EXPECT_NE(vyrtest::LogText().find("is not the expected one (SHA-256 " + Sha256(other) +
                                          "): not installed\n"),
                  std::string::npos);
    }
    {
        // A partial file left with other bytes, taken up again: the pieces
        // are to blame, so the sink starts over for one whole transfer.
        Folder f;
        vyrtest::WriteFile(f.Partial(), other, 0600);
        vyrtest::WriteFile(f.Side(), std::string(URL) + "\n\"a\"\n" +
                                         std::to_string(other.size()) + "\n",
                           0600);
        VfsFile *file = f.Open(Sha256(engine));
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(file->resume->Held(file), other.size());
        vyrtest::StderrCapture err;
        // The 0 asks for another transfer. Settle has already emptied the file and begun a new
        // digest by then, so the whole engine can be written next without a Restart.
        EXPECT_EQ(file->resume->Settle(file, 1), 0);
        EXPECT_EQ(file->resume->Held(file), 0u);
        EXPECT_EQ(ReadFile(f.Partial()), "");
        ASSERT_TRUE(Write(file, engine));
        EXPECT_EQ(file->resume->Settle(file, 0), 1);
        EXPECT_EQ(EngineFile_Install(file, f.Pending().c_str()), EI_INSTALLED);
        file->Close(file);
        EXPECT_EQ(ReadFile(f.Pending()), engine);
    }
}

TEST(EngineFile, AShortFileDoesNotInstallAndIsKept)
{
    Folder f;
    VfsFile *file = f.Begun(Sha256("0123456789"), "\"a\"", 10, "01234");
    ASSERT_NE(file, nullptr);
    vyrtest::StderrCapture err;
    // The length is looked at before the digest: 5 of 10 bytes is EI_FAILED, not EI_MISMATCH. The
    // difference matters, since a short file can still be completed and stays, while a mismatch is
    // removed.
    EXPECT_EQ(EngineFile_Install(file, f.Pending().c_str()), EI_FAILED);
    file->Close(file);
    EXPECT_NE(
        vyrtest::LogText().find("The engine download ended after 5 of 10 bytes: not installed"),
        std::string::npos);
    EXPECT_EQ(FolderEntries(f.dir.path),
              (std::vector<std::string>{ENGINE_PARTIAL_FILE, ENGINE_VALIDATOR_FILE}))
        << "kept, to go on from";
}

// The digest decides before the recorded total: the right bytes under a
// total a server announced wrongly install, and leave nothing behind.
TEST(EngineFile, TheRightBytesInstallWhateverTotalWasRecorded)
{
    Folder f;
    VfsFile *file = f.Begun(Sha256("01234"), "\"a\"", 10, "01234");
    ASSERT_NE(file, nullptr);
    vyrtest::StderrCapture err;
    EXPECT_EQ(EngineFile_Install(file, f.Pending().c_str()), EI_INSTALLED) << vyrtest::LogText();
    file->Close(file);
    EXPECT_EQ(ReadFile(f.Pending()), "01234");
    EXPECT_EQ(FolderEntries(f.dir.path), std::vector<std::string>{"pendingtestgl.tmp"});
}

TEST(EngineFile, AFailedWriteRemovesThePartialFile)
{
    Folder f;
    VfsFile *file = f.Open(Sha256("x"));
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->resume->Restart(file, "\"a\"", 1 << 20), 1);
    vyrtest::StderrCapture err;
    // The log may already hold text from earlier, so the checks below look at what comes after
    // this point.
    const size_t logged = vyrtest::LogText().size();
    const std::string piece(48 * 1024, 'e');
    // The first piece ends at 49152 bytes, below the limit of 65536. The second would end at 98304
    // and fails, and the log counts the 49152 bytes of the piece that was written whole.
    vyrtest::FileSizeLimit limit(64 * 1024);
    bool first = Write(file, piece), second = Write(file, piece), third = Write(file, piece);
    // The results wait in variables until the limit is lifted, so that no test output is written
    // under it.
    limit.Lift();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_FALSE(third) << "every write after a failed one takes nothing";
    EXPECT_EQ(EngineFile_Install(file, f.Pending().c_str()), EI_FAILED);
    file->Close(file);
    // Unlike a short file, this one goes although it had a validator.
    EXPECT_TRUE(FolderEntries(f.dir.path).empty()) << "the space comes back";
    std::string log = vyrtest::LogText().substr(logged);
    EXPECT_NE(log.find("Writing the engine failed after 49152 bytes: File too large\n"),
              std::string::npos)
        << log;
    // The first and the last occurrence are at the same place, so there is just one; the check
    // above has shown that there is at least one.
    EXPECT_EQ(log.find("Writing the engine failed"), log.rfind("Writing the engine failed"))
        << "logged once";
}

TEST(EngineFile, AFolderItCannotWriteLogsWhyAndFreesTheLock)
{
    Folder f;
    const std::string missing = f.path + "gone/";
    // The lock is taken by hand because its file lies in the folder that exists, while the sink is
    // to be opened in one that does not. Folder::Open would use the same folder for both.
    int lock = Sys_TryLockFile(f.Lock().c_str());
    ASSERT_GE(lock, 3);
    vyrtest::StderrCapture err;
    // A null result leaves the caller no sink to close, so the open has to give up the lock it was
    // handed before it returns.
    EXPECT_EQ(EngineFile_Open(missing.c_str(), URL, Sha256("").c_str(), f.Lock().c_str(), lock),
              nullptr);
    EXPECT_NE(vyrtest::LogText().find("Cannot create a file in the engine folder: No such file or "
                                      "directory\n"),
              std::string::npos);
    EXPECT_TRUE(FolderEntries(f.dir.path).empty()) << "the lock went with the refusal";
    int again = Sys_TryLockFile(f.Lock().c_str());
    EXPECT_GE(again, 3);
    // No sink took this second lock over, so the test releases it itself.
    Sys_UnlockFile(f.Lock().c_str(), again);
}

} // namespace
