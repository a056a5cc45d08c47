/*
 * Exercises rpc::instance: decoding hex, computing a MAC, loading one instance file, discovering
 * live instances in a folder, choosing one of them and reading a preference from the environment.
 * The Folder fixture makes a fresh temporary directory per test and writes JSON files. Beside each
 * it puts a lock file named by appending .lock, and it keeps the flocked descriptors open until
 * TearDown, so a held lock is what marks an instance live. Discovery results are compared through
 * their session texts.
 */
#include "rpc/instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using rpc::instance::Instance;

// Digits pair into bytes in either letter case. An odd count, a non-hex character or a sign
// rejects the whole text rather than decoding part of it, and an empty text decodes to an empty
// byte string, not to a failure.
TEST(InstanceFromHex, PairsOfDigitsInEitherCase) {
  EXPECT_EQ(rpc::instance::from_hex(""), std::string());
  EXPECT_EQ(rpc::instance::from_hex("00fFaB"), std::string("\x00\xff\xab", 3));
  EXPECT_EQ(rpc::instance::from_hex("abc"), std::nullopt);
  EXPECT_EQ(rpc::instance::from_hex("0g"), std::nullopt);
  EXPECT_EQ(rpc::instance::from_hex("+1"), std::nullopt);
}

// The expected digest is that of the two texts joined with nothing between them, so mac feeds the
// label and then the data into one HMAC under the secret.
TEST(InstanceMac, IsHmacSha256OverLabelAndData) {
  // RFC 4231 test case 2: key "Jefe", data split between label and data.
  Instance i;
  // secret holds raw bytes, not hex; only the digest is turned into lowercase hex for the
  // comparison.
  i.secret = "Jefe";
  auto mac = i.mac("what do ya want ", "for nothing?");
  EXPECT_EQ(rpc::instance::to_hex(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// A folder of planted instance files; locks are held by open descriptors of the test.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a writable array,
    // not a literal.
    char tmpl[] = "/tmp/instance-test-XXXXXX";
    dir = fs::path(::mkdtemp(tmpl));
  }
  void TearDown() override {
    // Closing the descriptors drops their flocks before the directory and its lock files are
    // removed.
    for (int fd : held) ::close(fd);
    fs::remove_all(dir);
  }

  fs::path write(const std::string& name, const std::string& content) {
    fs::path p = dir / name;
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete when the path is returned.
    std::ofstream(p) << content;
    return p;
  }
  // The lock file of `json_name`, held unless `hold` is false, with the given modification time.
  void lock(const std::string& json_name, bool hold = true, time_t mtime = 1000) {
    // The lock file sits beside the JSON file under its full name plus .lock, for example
    // a.json.lock.
    std::string p = (dir / json_name).string() + ".lock";
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Access and modification times both become mtime; a loaded instance reports this lock time,
    // not the JSON file's, as its modified time.
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::futimens(fd, times);
    // flock lasts as long as the descriptor stays open, so held descriptors are kept until
    // TearDown; an unheld lock is closed at once, leaving a lock file that no process holds.
    if (hold) {
      ::flock(fd, LOCK_EX);
      held.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  fs::path live(const std::string& name, const std::string& content, time_t mtime = 1000) {
    auto p = write(name, content);
    lock(name, true, mtime);
    return p;
  }
  // port is spliced in unquoted and secret with its own quotes, so cases can put non-numbers,
  // non-strings or malformed values there.
  static std::string doc(const std::string& session, const std::string& port = "4000",
                         const std::string& secret = "\"00ff\"") {
    return R"({"session": ")" + session + R"(", "rpc_port": )" + port + R"(, "secret": )" + secret + "}";
  }
  std::vector<std::string> sessions() {
    std::vector<std::string> out;
    // Sessions come back in the order discover returns them.
    for (const auto& i : rpc::instance::discover({dir})) out.push_back(i.session);
    return out;
  }

  fs::path dir;
  std::vector<int> held;
};

TEST_F(Folder, ReadsMembersOfALiveInstance) {
  // 65535 is accepted as a port, the mixed-case secret A0b1 decodes to the two bytes 0xa0 0xb1,
  // and the modified time of 1000 comes from the lock file.
  auto p = live("a.json", doc("S", "65535", "\"A0b1\""));
  auto i = rpc::instance::load(p);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->session, "S");
  EXPECT_EQ(i->rpc_port, 65535);
  EXPECT_EQ(i->secret, std::string("\xa0\xb1", 2));
  EXPECT_EQ(std::chrono::system_clock::to_time_t(i->modified), 1000);
}

// An empty secret still loads, since empty hex decodes to no bytes; 65536, -1 and 443.0 written as
// a fraction are all refused as ports.
TEST_F(Folder, MalformedMembersMakeTheInstanceInvisible) {
  struct Case {
    const char* name;
    std::string content;
    bool visible;
  } cases[] = {
      {"empty secret", doc("S", "1", "\"\""), true},
      {"port 65536", doc("S", "65536"), false},
      {"port -1", doc("S", "-1"), false},
      {"port 443.0", doc("S", "443.0"), false},
      {"odd secret", doc("S", "1", "\"abc\""), false},
      {"secret not hex", doc("S", "1", "\"zz\""), false},
      {"session a number", R"({"session": 5, "rpc_port": 1, "secret": ""})", false},
      {"not an object", "[1, 2]", false},
      {"not JSON", "{", false},
      {"member missing", R"({"session": "S", "secret": ""})", false},
  };
  // Each case gets its own file name because earlier locks stay held and earlier files stay in the
  // folder until TearDown.
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "c" + std::to_string(n++) + ".json";
    EXPECT_EQ(rpc::instance::load(live(name, c.content)).has_value(), c.visible) << c.name;
  }
}

// Only new, old and tie have a JSON file and a held lock that both pass. An unheld lock, a missing
// lock, an upper-case extension, a .bak suffix, or a symbolic link or FIFO in place of either file
// keeps an entry out. Entries are ordered newest lock time first, so NEW at 3000 leads.
TEST_F(Folder, OnlyLiveJsonEntriesOfThisUserCount) {
  live("new.json", doc("NEW"), 3000);
  live("old.json", doc("OLD"), 1000);
  live("tie.json", doc("TIE"), 1000);
  // Left behind by a crash: the lock file exists but nobody holds it.
  write("stale.json", doc("STALE"));
  lock("stale.json", false, 5000);
  write("nolock.json", doc("NOLOCK"));
  live("x.JSON", doc("UPPER"), 5000);
  live("x.json.bak", doc("BAK"), 5000);
  // A link to a live instance's file, and a FIFO that would block a plain open.
  fs::create_symlink(dir / "new.json", dir / "link.json");
  lock("link.json", true, 5000);
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  lock("fifo.json", true, 5000);
  // The same for the lock file: a link to a held lock, and a FIFO.
  write("linklock.json", doc("LINKLOCK"));
  fs::create_symlink(dir / "new.json.lock", dir / "linklock.json.lock");
  write("fifolock.json", doc("FIFOLOCK"));
  ASSERT_EQ(::mkfifo((dir / "fifolock.json.lock").c_str(), 0600), 0);

  auto got = sessions();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "NEW");
  // Equal times keep the listing order; the two are some order of these.
  EXPECT_TRUE((got[1] == "OLD" && got[2] == "TIE") || (got[1] == "TIE" && got[2] == "OLD"));
}

TEST_F(Folder, FilesLargerThan64KiBAreIgnoredWithoutBeingRead) {
  // Padding keeps the document valid: only its size makes it unacceptable.
  std::string at_limit = doc("FITS");
  // Spaces pad the document to exactly max_file_size bytes; that file loads and one more byte
  // makes it refused, so the limit is inclusive.
  at_limit += std::string(rpc::instance::max_file_size - at_limit.size(), ' ');
  EXPECT_TRUE(rpc::instance::load(live("fits.json", at_limit)));
  EXPECT_FALSE(rpc::instance::load(live("over.json", at_limit + " ")));

  // A 12 GB file (sparse: it costs no disk) is dismissed at once.
  auto huge = live("huge.json", doc("HUGE"));
  // 12ull << 30 is 12,884,901,888 bytes. The 500 ms bound expects the size to be checked before
  // any reading, and only FITS remains because over.json and huge.json both exceed the limit.
  fs::resize_file(huge, 12ull << 30);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sessions(), std::vector<std::string>{"FITS"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(Folder, ForeignOwnedFilesAreNotTrusted) {
  // chown to another owner needs root; 65534 is simply some other user and group. Either the JSON
  // file or its lock file being owned by someone else keeps that instance out.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
  auto a = live("json-foreign.json", doc("A"));
  ASSERT_EQ(::chown(a.c_str(), 65534, 65534), 0);
  auto b = live("lock-foreign.json", doc("B"));
  ASSERT_EQ(::chown((b.string() + ".lock").c_str(), 65534, 65534), 0);
  live("mine.json", doc("MINE"));
  EXPECT_EQ(sessions(), std::vector<std::string>{"MINE"});
}

// Without a preference the first listed instance is chosen. A preference must equal a whole
// session ignoring case, so the prefix a1c2-OL finds nothing. An empty list and an unmatched
// preference give different messages.
TEST(InstanceSelect, PreferenceOrNewest) {
  std::vector<Instance> list(2);
  list[0].session = "b9e0-NEW";
  list[1].session = "a1c2-OLD";
  auto pick = [&](std::optional<std::string> pref) {
    auto r = rpc::instance::select(list, pref);
    auto i = std::get_if<Instance>(&r);
    // select returns either the instance or an error text; pick folds both into one string for
    // comparison.
    return i ? i->session : std::get<std::string>(r);
  };
  EXPECT_EQ(pick(std::nullopt), "b9e0-NEW");
  EXPECT_EQ(pick("A1C2-old"), "a1c2-OLD");
  EXPECT_EQ(pick("a1c2-OL"), "no Kestrune instance with session a1c2-OL found");
  list.clear();
  EXPECT_EQ(pick(std::nullopt), "no running Kestrune instance with enabled RPC server found");
  EXPECT_EQ(pick("X"), "no Kestrune instance with session X found");
}

TEST(InstancePreference, EmptyMeansNone) {
  ::setenv("KESTRUNE_INSTANCE", "", 1);
  EXPECT_EQ(rpc::instance::preference(), std::nullopt);
  ::setenv("KESTRUNE_INSTANCE", "abc", 1);
  EXPECT_EQ(rpc::instance::preference(), "abc");
  ::unsetenv("KESTRUNE_INSTANCE");
  EXPECT_EQ(rpc::instance::preference(), std::nullopt);
}

}  // namespace
