/*
 * Checks the logger end to end: messages go in through the logging macros, and the tests compare
 * what reaches a captured debugger sink and a log file on disk. The logger is one shared object,
 * so the fixture resets it around each test and points its registry and drive C at a fresh
 * temporary directory through environment variables. Settings have to be written before the first
 * registration, because later registrations do not read them again. Tests that need finer control
 * set the identity or file directly instead. The last two tests need no fixture and cover how
 * control characters in text are escaped or replaced.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/Log.h"
#include "log/PeerText.h"
#include "platform/win/DebugOutput.h"
#include "platform/win/LastError.h"

namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The unnamed stream is destroyed at the end of its statement, so the text is on disk before the
// mode changes. The separate chmod makes the mode exact whatever the umask is.
void WriteText(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

// Uses lstat so that a symbolic link reports its own mode, not its target's. A missing file gives
// 0, which fails a comparison with 0600 rather than stopping the test.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The line feeds are dropped and a carriage return would stay. Empty text gives no lines, and a
// last line without a line feed counts like the others.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

constexpr char kIdentity[] = "TarqRTPSrcFilterEmb";

// A private registry and drive C for each test, the debugger output captured, and the log as
// it is before the first registration.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tq-log-XXXXXX").string();
    // mkdtemp replaces the six X's inside pattern itself, so root_ can only be taken from it
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directory(root_ + "/reg");
    chmod((root_ + "/reg").c_str(), 0700);
    setenv("TQ_REGISTRY_DIR", (root_ + "/reg").c_str(), 1);
    setenv("TQ_DRIVE_C", (root_ + "/c").c_str(), 1);
    Log::Get().ResetForTest();
    // The sink holds a pointer to this fixture and can run on whichever thread logs, hence the
    // mutex around debug_ and the need to remove the sink before the fixture is destroyed.
    SetDebugOutputSink([this](const char* text) {
      std::lock_guard<std::mutex> hold(mutex_);
      debug_.push_back(text);
    });
  }
  void TearDown() override {
    // The sink goes first, so nothing logged during the reset can reach this fixture. The
    // directory goes last, once the logger has been reset.
    SetDebugOutputSink({});
    Log::Get().ResetForTest();
    unsetenv("TQ_REGISTRY_DIR");
    unsetenv("TQ_DRIVE_C");
    fs::remove_all(root_);
  }

  // The values of the filter's log key, as .reg lines.
  void Configure(const std::string& values) {
    // The file is rewritten whole, so a value from an earlier call does not survive into the next
    // case. Each value passed in has to bring its own line feed.
    WriteText(root_ + "/reg/machine.reg",
              "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarq Communications\\TarqRTPSrcFilterEmb]\n" + values,
              0644);
  }
  static int32_t Register() { return Log::Get().Register(kIdentity, kIdentity); }

  // Returns a copy made under the lock, so a test can examine it while other threads go on
  // logging.
  std::vector<std::string> Debug() {
    std::lock_guard<std::mutex> hold(mutex_);
    return debug_;
  }
  void ClearDebug() {
    std::lock_guard<std::mutex> hold(mutex_);
    debug_.clear();
  }
  std::string DefaultFile() const { return root_ + "/c/log.log"; }

  std::string root_;
  std::mutex mutex_;
  std::vector<std::string> debug_;
};

TEST_F(LogTest, BeforeRegistrationOnlyTheDebuggerHearsAndAfterItNobodyWithoutConfiguration) {
  TQLOG_INFO(0, "", "early %d", 1);
  // No identity is set yet, so the line begins with the colon that would follow it. Number 0 and
  // the empty label add nothing, which leaves ":" + "_" + ":" + the text.
  EXPECT_EQ(Debug(), std::vector<std::string>{":_:early 1\n"});
  EXPECT_EQ(Register(), 1);
  TQLOG_ERROR(1, "Label", "late");
  // Still the one early line: registering without settings turned the debugger off and reported
  // nothing itself.
  EXPECT_EQ(Debug().size(), 1u);
  EXPECT_FALSE(fs::exists(root_ + "/c"));
}

TEST_F(LogTest, MessageLineCarriesMarkerNumberAndLabel) {
  Log::Get().SetIdentity(kIdentity, 2);
  // A positive number adds "[3] - " and a label adds "RTSPHandler::Play - ". Numbers 0 and -1 and
  // an empty or null label leave their part out. The plain marker is itself a colon, which gives
  // three in a row.
  const struct {
    int32_t number;
    int32_t marker;
    const char* label;
    const char* line;
  } cases[] = {
      {3, LOG_MARK_ERROR, "RTSPHandler::Play", "TarqRTPSrcFilterEmb:E:[3] - RTSPHandler::Play - text 42\n"},
      {0, LOG_MARK_ERROR, "", "TarqRTPSrcFilterEmb:E:text 42\n"},
      {7, LOG_MARK_INFO, "", "TarqRTPSrcFilterEmb:_:[7] - text 42\n"},
      {-1, LOG_MARK_DEBUG, "L", "TarqRTPSrcFilterEmb:D:L - text 42\n"},
      {0, LOG_MARK_PLAIN, nullptr, "TarqRTPSrcFilterEmb:::text 42\n"},
      {0, LOG_MARK_DOT, "", "TarqRTPSrcFilterEmb:.:text 42\n"},
  };
  for (const auto& c : cases) {
    ClearDebug();
    TQLOG(2, c.marker, c.number, c.label, "text %d", 42);
    EXPECT_EQ(Debug(), std::vector<std::string>{c.line});
  }
  ClearDebug();
  // SetIdentity was given 2, so a level 2 message passes, as in the loop above, and level 3 is the
  // first to be dropped.
  TQLOG(3, LOG_MARK_INFO, 0, "", "above the threshold");
  EXPECT_TRUE(Debug().empty());
}

TEST_F(LogTest, FileLineHasDateTimeAndMillisecondsAndEndsInLineFeed) {
  Configure("\"DBGFile\"=dword:00000002\n");  // no logpath: the default c:\log.log
  Register();
  TQLOG_ERROR(3, "RTSPHandler::Play", "hello %s", "there");
  const std::string text = ReadText(DefaultFile());
  // SetUp does not create this directory; the logger does, open to its owner only.
  EXPECT_EQ(ModeOf(root_ + "/c"), 0700u);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0], "Log File (#0)");
  // The stamp takes 8 characters for the date, a space, 12 for the time with milliseconds and
  // another space: 22 in all, a width later tests count on.
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d TarqRTPSrcFilterEmb:E:\[3\] - RTSPHandler::Play - hello there)")))
      << lines[1];
}

TEST_F(LogTest, LongMessageIsCutAt4095Characters) {
  Configure("\"DBGView\"=dword:00000002\n\"DBGFile\"=dword:00000002\n");
  Register();
  // The limit covers the whole line, not just the text. The identity, marker, number and label
  // take 19 + 3 + 7 + 8 = 37 characters, so 4095 - 37 = 4058 are left for the 5000 asked for.
  TQLOG_INFO(12, "Label", "%s", std::string(5000, 'x').c_str());
  ASSERT_EQ(Debug().size(), 1u);
  const std::string line = Debug()[0];
  EXPECT_EQ(line.size(), 4096u);  // 4095 and the line feed
  EXPECT_EQ(line.substr(0, 36), "TarqRTPSrcFilterEmb:_:[12] - Label -");
  EXPECT_EQ(line.back(), '\n');
  const std::vector<std::string> lines = Lines(ReadText(DefaultFile()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].size(), 22u + 4095u);  // the time stamp, then the same line
}

TEST_F(LogTest, RotationCopiesToNumberedBackupsAndWrapsAtNbrFiles) {
  Configure("\"DBGFile\"=dword:00000002\n\"FileSizeKB\"=dword:00000001\n\"NbrFiles\"=dword:00000003\n");
  Register();
  const std::string file = DefaultFile();
  auto backup = [&](int index) { return file + " " + std::to_string(index) + ".log"; };
  ASSERT_EQ(ReadText(file), "Log File (#0)\n");
  const std::string text(100, 'x');
  // The header names the backup the next rotation will write. With three files the copies go to 0,
  // 1, 2 and 0 again, so the headers left behind read 1, 2, 0 and 1.
  const int expectedHeader[] = {1, 2, 0, 1};
  for (int rotation = 0; rotation < 4; ++rotation) {
    SCOPED_TRACE(rotation);
    std::string before;
    // A line is 152 bytes here and the header 14. Six lines make 926 bytes and the seventh 1078,
    // past the limit of 1000, so twenty tries are ample.
    for (int i = 0; i < 20; ++i) {
      before = ReadText(file);
      TQLOG_INFO(0, "", "line %d %s", i, text.c_str());
      // A file that has become shorter was copied and started again. At that point before holds
      // its content just ahead of the line that caused it.
      if (ReadText(file).size() < before.size()) break;
    }
    const std::string header = "Log File (#" + std::to_string(expectedHeader[rotation]) + ")\n";
    ASSERT_EQ(ReadText(file), header);
    // The backup holds everything up to the line that took the file past 1000 bytes.
    const std::string copy = ReadText(backup(rotation % 3));
    EXPECT_GT(copy.size(), 1000u);
    EXPECT_EQ(copy.substr(0, before.size()), before);
    EXPECT_EQ(ModeOf(backup(rotation % 3)), 0600u);
  }
  EXPECT_FALSE(fs::exists(backup(3)));
}

TEST_F(LogTest, HeaderIndexOutsideTheBackupsStartsAgainAtZero) {
  const struct {
    const char* header;
    int backup;
    int next;
  } cases[] = {
      {"Log File (#77)\n", 0, 1},
      {"Log File (#-5)\n", 0, 1},
      {"Log File (#99999999999)\n", 0, 1},
      {"not a header\n", 0, 1},  // the index stays at 0
      {"Log File (#2)\n", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Log::Get().ResetForTest();
    fs::remove_all(root_ + "/c");
    fs::create_directory(root_ + "/c");
    // The file is already past 1000 bytes, so a single message rotates it, and the index in its
    // header chooses the backup. Index 2 is the last of three, so 0 follows; 77 lies outside 0 to
    // 2 and counts as 0, so 1 follows.
    WriteText(DefaultFile(), c.header + std::string(1000, 'y') + "\n");
    Configure("\"DBGFile\"=dword:00000002\n\"FileSizeKB\"=dword:00000001\n\"NbrFiles\"=dword:00000003\n");
    Register();
    TQLOG_INFO(0, "", "over the limit");
    EXPECT_EQ(ReadText(DefaultFile()), "Log File (#" + std::to_string(c.next) + ")\n");
    const std::string copy = DefaultFile() + " " + std::to_string(c.backup) + ".log";
    EXPECT_EQ(ReadText(copy).substr(0, strlen(c.header)), c.header);
    // Just the log and one backup: a bad index must not create a file under another name.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/c"), fs::directory_iterator()), 2);
  }
}

TEST_F(LogTest, FailedBackupsAreReportedBoundedAndTheFileStillStartsAgain) {
  const struct {
    const char* nbrFiles;
    int attempts;
    const char* header;  // the next rotation goes on where this one stopped
  } cases[] = {{"00000002", 2, "Log File (#0)\n"}, {"ffffffff", 100, "Log File (#100)\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nbrFiles);
    Log::Get().ResetForTest();
    fs::remove_all(root_ + "/c");
    Configure(std::string("\"DBGFile\"=dword:00000002\n\"FileSizeKB\"=dword:00000000\n\"NbrFiles\"=dword:") +
              c.nbrFiles + "\n");
    // Registering opens the log and so creates drive C, which has to exist before the directories
    // below can be made in it.
    Register();
    // Directories where the copies would go: every copy fails.
    for (int i = 0; i <= c.attempts; ++i) {
      char name[16];
      // The index is padded to two places: 0 gives "log.log 0.log" with a space, 10 gives
      // "log.log10.log" without one.
      std::snprintf(name, sizeof(name), "%2d.log", i);
      fs::create_directory(DefaultFile() + name);
    }
    TQLOG_INFO(0, "", "short");  // a limit of 0 counts as 1000 bytes: no rotation yet
    EXPECT_EQ(Lines(ReadText(DefaultFile())).size(), 2u);
    ClearDebug();
    TQLOG_INFO(0, "", "%s", std::string(1000, 'z').c_str());
    EXPECT_EQ(ReadText(DefaultFile()), c.header);  // truncated all the same
    const std::vector<std::string> debug = Debug();
    // One report for each attempt. A count of ffffffff would otherwise mean billions of tries
    // while the caller waits; they stop at 100.
    ASSERT_EQ(debug.size(), static_cast<size_t>(c.attempts));
    EXPECT_EQ(debug[0], "Failed to backup log to file: " + DefaultFile() + " 0.log\n");
    EXPECT_EQ(debug[1], "Failed to backup log to file: " + DefaultFile() + " 1.log\n");
    EXPECT_FALSE(fs::exists(DefaultFile() + " 0.log.tmp"));
  }
}

TEST_F(LogTest, RegistryValuesOfTheWrongTypeKeepTheirDefaults) {
  const std::string custom = root_ + "/custom.log";
  // A value of the wrong type counts as absent without affecting the others: with DBGFile as a
  // string the debugger still gets the message, but no file is written. An unusable logpath falls
  // back to the default file.
  const struct {
    const char* what;
    std::string values;
    bool toDebugger;
    std::string file;  // empty: no file anywhere
  } cases[] = {
      {"nothing configured", "", false, ""},
      {"DBGFile as a string", "\"DBGView\"=dword:00000002\n\"DBGFile\"=\"2\"\n", true, ""},
      {"no logpath", "\"DBGFile\"=dword:00000002\n", false, DefaultFile()},
      {"relative logpath", "\"DBGFile\"=dword:2\n\"logpath\"=\"logs\\\\rel.log\"\n", false, DefaultFile()},
      {"logpath over 260 characters", "\"DBGFile\"=dword:2\n\"logpath\"=\"/" + std::string(300, 'p') + "\"\n", false, DefaultFile()},
      {"logpath as a number", "\"DBGFile\"=dword:2\n\"logpath\"=dword:00000001\n", false, DefaultFile()},
      {"absolute logpath", "\"DBGFile\"=dword:2\n\"logpath\"=\"" + custom + "\"\n", false, custom},
      // c:\logs\x.log, expandable: accepted as it stands and mapped into drive C.
      {"expandable drive logpath", "\"DBGFile\"=dword:2\n\"logpath\"=hex(2):63,3a,5c,6c,6f,67,73,5c,78,2e,6c,6f,67,00\n",
       false, root_ + "/c/logs/x.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Log::Get().ResetForTest();
    fs::remove_all(root_ + "/c");
    // This file lies outside drive C, so clearing that directory does not remove it.
    fs::remove(custom);
    Configure(c.values);
    Register();
    ClearDebug();
    TQLOG_INFO(1, "L", "message");
    EXPECT_EQ(Debug().size(), c.toDebugger ? 1u : 0u);
    EXPECT_EQ(Log::Get().FilePath(), c.file);
    if (!c.file.empty()) {
      EXPECT_EQ(Lines(ReadText(c.file)).size(), 2u);
    } else {
      EXPECT_FALSE(fs::exists(root_ + "/c"));
    }
  }
}

TEST_F(LogTest, CallersErrorCodesAreUnchanged) {
  Log::Get().SetIdentity(kIdentity, 2);
  // This sink changes both codes on every message, so the logger has to restore them after its
  // output, not only after its own file calls.
  SetDebugOutputSink([](const char*) {
    errno = ENOENT;
    SetLastError(5);
  });
  // Runs while the macro's arguments are evaluated. The codes therefore have to be saved before
  // that, since saving them when the line is written would keep EBADF and 6.
  auto clobber = [] {
    errno = EBADF;  // evaluating an argument may change them too
    SetLastError(6);
    return "arg";
  };
  const struct {
    const char* what;
    std::string logpath;
  } cases[] = {{"file written", "c:\\log.log"}, {"file cannot be opened", root_ + "/missing/dir/x.log"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Log::Get().SetFile(c.logpath.c_str(), 2, 1, 1);
    // Set after SetFile, immediately before the call under test, so that nothing else can change
    // them in between.
    errno = EACCES;
    SetLastError(1234);
    TQLOG_ERROR(1, "L", "%s %s", clobber(), std::string(1200, 'r').c_str());  // rotates too
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(GetLastError(), 1234u);
  }
  errno = EACCES;
  SetLastError(1234);
  Configure("\"DBGFile\"=dword:2\n");
  Register();
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(GetLastError(), 1234u);
}

TEST_F(LogTest, NewFilesArePrivateAndExistingFilesKeepTheirMode) {
  // With a umask of 077 even a file created as 0666 would come out as 0600 and pass. The mask
  // stays 0 until the first message is out, so it covers whichever call creates the file.
  const mode_t oldMask = umask(0);
  Log::Get().SetFile("c:\\new.log", 2, 10000, 1);
  TQLOG_INFO(0, "", "x");
  umask(oldMask);
  EXPECT_EQ(ModeOf(root_ + "/c/new.log"), 0600u);

  const std::string existing = root_ + "/existing.log";
  WriteText(existing, "kept\n", 0644);
  Log::Get().SetFile(existing.c_str(), 2, 10000, 1);
  TQLOG_INFO(0, "", "appended");
  EXPECT_EQ(ModeOf(existing), 0644u);
  const std::vector<std::string> lines = Lines(ReadText(existing));
  ASSERT_EQ(lines.size(), 2u);  // no header added to a file that was there
  EXPECT_EQ(lines[0], "kept");
}

TEST_F(LogTest, LogFileThatIsNotPlainlyOursIsRefused) {
  const std::string target = root_ + "/target";
  const struct {
    const char* what;
    void (*make)(const std::string& path, const std::string& target);
  } cases[] = {
      {"symbolic link", [](const std::string& p, const std::string& t) { fs::create_symlink(t, p); }},
      {"hard link", [](const std::string& p, const std::string& t) { fs::create_hard_link(t, p); }},
      {"fifo", [](const std::string& p, const std::string&) { mkfifo(p.c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = root_ + "/planted.log";
    fs::remove(path);
    // The target has to exist before a hard link can be made to it. Its mode of 0640 differs from
    // the logger's 0600, so a chmod through the link would show.
    WriteText(target, "target\n", 0640);
    c.make(path, target);
    Log::Get().ResetForTest();
    ClearDebug();
    Log::Get().SetFile(path.c_str(), 2, 10000, 1);
    // Nothing reads the FIFO, so a plain blocking open for writing would hang here instead of
    // failing.
    TQLOG_INFO(0, "", "one");
    TQLOG_INFO(0, "", "two");
    EXPECT_EQ(ReadText(target), "target\n");
    EXPECT_EQ(ModeOf(target), 0640u);
    ASSERT_EQ(Debug().size(), 3u);  // one refusal, then the two messages
    EXPECT_NE(Debug()[0].find("not used"), std::string::npos) << Debug()[0];
  }
}

const char* Throwing() { throw std::runtime_error("argument failed"); }

TEST_F(LogTest, LockIsFreeAgainWhenWriteNeverRuns) {
  {
    // Check hands back a guard that holds the log's lock. Leaving the block without writing has to
    // release it and print nothing.
    LogGuard abandoned = Log::Get().Check(2, LOG_MARK_INFO, 0, "Abandoned");
    ASSERT_TRUE(abandoned);
  }
  // The exception comes from an argument, after the lock is taken and before the line is written,
  // so only unwinding the guard can free it.
  EXPECT_THROW(TQLOG_INFO(0, "Thrown", "%s", Throwing()), std::runtime_error);
  // A second thread is needed: one thread may log while preparing its own message, as the next
  // test shows, so this thread might not notice a lock left held.
  std::thread other([] { TQLOG_INFO(0, "Other", "from another thread"); });
  other.join();  // hangs if the lock were still held
  EXPECT_EQ(Debug(), std::vector<std::string>{":_:Other - from another thread\n"});
}

const char* LogsWhileFormatting() {
  TQLOG_INFO(6, "Inner", "inner");
  return "arg";
}

TEST_F(LogTest, MessageLoggedWhilePreparingAnotherKeepsTheOuterRecord) {
  Log::Get().SetIdentity(kIdentity, 2);
  // The inner message runs to completion while the outer one's arguments are evaluated, so it
  // appears first. The outer marker, number 5 and label were already recorded and must not be
  // replaced by the inner ones.
  TQLOG_ERROR(5, "Outer", "outer %s", LogsWhileFormatting());
  const std::vector<std::string> expected = {"TarqRTPSrcFilterEmb:_:[6] - Inner - inner\n",
                                             "TarqRTPSrcFilterEmb:E:[5] - Outer - outer arg\n"};
  EXPECT_EQ(Debug(), expected);
}

TEST_F(LogTest, RegisterCountsToAWrapAndReadsTheRegistryOnlyOnce) {
  Configure("\"DBGView\"=dword:00000002\n");
  EXPECT_EQ(Register(), 1);
  EXPECT_EQ(Register(), 2);
  Configure("\"DBGView\"=dword:00000000\n");
  // The count runs to 99999 and then returns to 1, not 0. ASSERT stops at the first mismatch
  // instead of reporting thousands.
  for (int32_t expected = 3; expected <= 99999; ++expected) ASSERT_EQ(Register(), expected);
  EXPECT_EQ(Register(), 1);
  TQLOG_INFO(0, "", "still configured as first read");
  EXPECT_EQ(Debug().size(), 1u);
}

TEST_F(LogTest, ConcurrentMessagesStayWholeLines) {
  Configure("\"DBGFile\"=dword:00000002\n");
  Register();
  constexpr int kThreads = 4, kMessages = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kMessages; ++i) TQLOG_INFO(t + 1, "Worker", "message %d %s", i, std::string(50, 'a' + t).c_str());
    });
  }
  for (std::thread& t : threads) t.join();
  const std::vector<std::string> lines = Lines(ReadText(DefaultFile()));
  ASSERT_EQ(lines.size(), 1u + kThreads * kMessages);
  // The back reference requires 50 equal letters, and each thread has its own letter, so a line
  // mixing two threads' text does not match.
  const std::regex whole(R"(.{22}TarqRTPSrcFilterEmb:_:\[(\d)\] - Worker - message \d+ ([a-d])\2{49})");
  for (size_t i = 1; i < lines.size(); ++i) ASSERT_TRUE(std::regex_match(lines[i], whole)) << lines[i];
}

TEST_F(LogTest, DebuggerSinkThatLogsCannotDisturbTheLineBeingWritten) {
  Log::Get().SetIdentity(kIdentity, 2);
  Log::Get().SetFile("c:\\log.log", 2, 10000, 1);
  std::vector<std::string> seen;
  SetDebugOutputSink([&](const char* text) {
    seen.push_back(text);
    TQLOG_INFO(0, "Sink", "from the sink");  // dropped, neither deadlocked nor mixed in
  });
  TQLOG_INFO(1, "Outer", "outer");
  // The sink ran once: its own message did not call it again.
  EXPECT_EQ(seen, std::vector<std::string>{"TarqRTPSrcFilterEmb:_:[1] - Outer - outer\n"});
  const std::vector<std::string> lines = Lines(ReadText(DefaultFile()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(22), "TarqRTPSrcFilterEmb:_:[1] - Outer - outer");
}

TEST(LogSafe, EscapesControlCharactersAndCutsLongText) {
  char buf[64];
  // The limit includes the three dots: 8 leaves 5 characters of "abcdefghij". A buffer of 6 also
  // needs the closing null, which leaves 2. With a limit of 7 there is room for 4 before the dots;
  // "ab" fits, but the four characters of the escaped line feed do not.
  const struct {
    const char* in;
    size_t bufSize;
    size_t maxChars;
    const char* out;
  } cases[] = {
      {"a\r\nb\tc\x7f", sizeof(buf), 200, "a\\x0d\\x0ab\\x09c\\x7f"},
      {"Server: cam\r\n12/31/99 forged:E:", sizeof(buf), 200, "Server: cam\\x0d\\x0a12/31/99 forged:E:"},
      {"abcdefghij", sizeof(buf), 8, "abcde..."},
      {"abcdefghij", 6, 200, "ab..."},             // the buffer bounds it too
      {"ab\ncdef", sizeof(buf), 7, "ab..."},        // an escape is never split
      {"\xC3\xA9\xC3\xA9\xC3\xA9", sizeof(buf), 5, "\xC3\xA9..."},  // nor a character
      {"short", sizeof(buf), 200, "short"},
      {nullptr, sizeof(buf), 200, "(null)"},
      // C1 and bidirectional controls, and bytes that are not UTF-8, are escaped byte by byte.
      {"a\xC2\x9B" "2Jb\xE2\x80\xAE" "c\x9B", sizeof(buf), 200, "a\\xc2\\x9b2Jb\\xe2\\x80\\xaec\\x9b"},
      {"ab\xE2\x80\xAE" "cdef", sizeof(buf), 8, "ab..."},  // an escaped character is never split either
  };
  for (const auto& c : cases) EXPECT_STREQ(LogSafe(c.in, buf, c.bufSize, c.maxChars), c.out) << (c.in ? c.in : "null");
}

// Everything that would act on a terminal, a JSON reader or a log viewer is a control; the
// letters of every language the messages come in, and the characters next to the controls'
// ranges, are text.
TEST(PeerText, ControlsAreReplacedAndTextOfEveryLanguageStays) {
  // A control encoded in several bytes becomes one "_", while bytes that are not UTF-8 get one
  // each, so the nine stray bytes give nine.
  const struct {
    const char* what;
    std::string in;
    std::string cleaned;  // with "_" for each control
  } cases[] = {
      {"C0 and DEL", "a\x1b[31mb\x7f", "a_[31mb_"},
      {"C1 as UTF-8: CSI, NEL, U+0080", "a\xC2\x9B" "2J\xC2\x85\xC2\x80", "a_2J__"},
      {"bidi embeddings and overrides U+202A..U+202E", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE", "_____"},
      {"bidi isolates U+2066..U+2069", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "____"},
      {"marks LRM, RLM, ALM", "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "___"},
      {"bytes that are not UTF-8", "\x9B\xC0\xAF\xED\xA0\x80\xF5\xE2\x80", "_________"},
      {"next to the ranges: NBSP, U+2029, U+202F, U+2065, U+206A", "\xC2\xA0\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xC2\xA0\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      {"eleven languages",
       "Verbindung fehlgeschlagen, \xC3\xA9" "chec, contrase\xC3\xB1" "a, citt\xC3\xA0, n\xC3\xA3o, "
       "\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0, \xE6\x8E\xA5\xE7\xB6\x9A, "
       "\xEC\x97\xB0\xEA\xB2\xB0, \xE8\xBF\x9E\xE6\x8E\xA5, \xE9\x80\xA3\xE7\xB7\x9A, \xF0\x9F\x93\xB7",
       "Verbindung fehlgeschlagen, \xC3\xA9" "chec, contrase\xC3\xB1" "a, citt\xC3\xA0, n\xC3\xA3o, "
       "\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0, \xE6\x8E\xA5\xE7\xB6\x9A, "
       "\xEC\x97\xB0\xEA\xB2\xB0, \xE8\xBF\x9E\xE6\x8E\xA5, \xE9\x80\xA3\xE7\xB7\x9A, \xF0\x9F\x93\xB7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPeerText(c.in, "_"), c.cleaned) << c.what;
    // What is text passes the log unchanged too.
    char buf[512];
    // Both functions have to agree on what counts as text, so input that comes through unchanged
    // here must also pass LogSafe without an escape.
    if (c.in == c.cleaned) {
      EXPECT_STREQ(LogSafe(c.in.c_str(), buf, sizeof buf), c.in.c_str()) << c.what;
    }
  }
  // With the third argument true, line breaks and tabs stay, but the escape character is still
  // replaced.
  EXPECT_EQ(CleanPeerText("a\r\n\tb\x1b", "_", true), "a\r\n\tb_");
}

}  // namespace
