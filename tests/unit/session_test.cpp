/*
 * Tests loading or creating the client's signing key file, and the session state kept under its
 * mutex. The fixture gives each test a fresh temporary folder and points the key two folders below
 * it. Its helpers read, plant and inspect the file. The key tests check four outcomes: valid hex
 * seeds are reused unchanged; invalid or oversized content is replaced by a new 64-digit
 * owner-only seed with one stderr warning; a sparse huge file costs no time; write failures come
 * back as an error string. The session tests use a session whose connector never finds an
 * instance.
 */
#include "session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Views any contiguous byte container as chars so keys and signatures compare as hex strings,
// which also makes failure output readable.
std::string hex(const auto& bytes) {
  return rpc::instance::to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/key-test-XXXXXX";
    // mkdtemp rewrites the X's of tmpl in place, so the buffer must be a writable array; each test
    // gets its own root, which TearDown removes whole.
    root = fs::path(::mkdtemp(tmpl));
    // Neither "a" nor "b" exists yet, so the first load must create both levels itself.
    dir = root / "a" / "b";
    key = (dir / "rpc-client-key").string();
  }
  void TearDown() override { fs::remove_all(root); }

  std::string content() {
    std::ifstream in(key);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The ofstream temporary is closed at the end of its statement, before chmod runs; the 0644
  // default lets tests prove that a replaced file ends up at 0600.
  void plant(const std::string& text, mode_t mode = 0644) {
    fs::create_directories(dir);
    std::ofstream(key) << text;
    ::chmod(key.c_str(), mode);
  }
  mode_t mode() {
    struct stat st{};
    ::stat(key.c_str(), &st);
    // Keeps only the permission bits, dropping the file-type bits, so the result compares directly
    // with 0600.
    return st.st_mode & 0777;
  }
  // std::get throws when the loader returns its error string, so any test using load fails loudly
  // on that path.
  session::KeyPair load() { return std::get<session::KeyPair>(session::load_or_create_key(dir.string())); }

  fs::path root, dir;
  std::string key;
};

// RFC 8032, test 1.
constexpr const char* rfc_seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* rfc_public = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST_F(KeyFile, FirstRunCreatesAnOwnerOnlySeedThatLaterRunsReuse) {
  // Capturing stderr proves that a missing file is created silently, unlike an invalid one.
  testing::internal::CaptureStderr();
  auto first = load();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::string seed = content();
  ASSERT_EQ(seed.size(), 64u);
  // Only lowercase hex digits are accepted here, so the created seed is always written in
  // lowercase.
  EXPECT_EQ(seed.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(hex(load().public_key), hex(first.public_key));
  // The second load must read the seed, not rewrite it.
  EXPECT_EQ(content(), seed);
}

TEST_F(KeyFile, ValidSeedsAreUsedAndLeftAsTheyAre) {
  std::string upper = rfc_seed;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // A trailing newline, surrounding blanks and uppercase digits are all accepted; the content
  // check below proves the loader never rewrites a valid file.
  for (const std::string& text : {std::string(rfc_seed) + "\n", "  " + std::string(rfc_seed) + " ", upper}) {
    plant(text);
    testing::internal::CaptureStderr();
    auto k = load();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(hex(k.public_key), rfc_public) << text;
    EXPECT_EQ(content(), text);
  }
  // Ed25519 signing is deterministic, so the empty message signed with the last planted seed
  // always gives the same prefix.
  auto sig = load().sign("");
  EXPECT_EQ(hex(sig).substr(0, 32), "e5564300c360ac729086e2cc806e828a");
}

TEST_F(KeyFile, InvalidContentIsReplacedByANewOwnerOnlySeed) {
  std::string seed = rfc_seed;
  // The cases are empty, 63 digits, 65 digits and a non-hex first character; each one is planted
  // world-readable.
  for (const std::string& bad : {std::string(""), seed.substr(1), seed + "0", "x" + seed.substr(1)}) {
    plant(bad, 0644);
    testing::internal::CaptureStderr();
    auto k = load();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid key file " + key + ", creating a new one.\n");
    EXPECT_EQ(content().size(), 64u) << bad;
    EXPECT_NE(hex(k.public_key), rfc_public);
    EXPECT_EQ(mode(), 0600u);
  }
  // Nothing but the key is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A file of exactly max_key_file bytes is still trimmed and used, while one byte more is rejected
// without being trimmed. The last case needs the size checked before anything is read.
TEST_F(KeyFile, FilesLargerThan4KiBAreInvalidAndNotReadWhole) {
  // A valid seed padded with blanks: trimmed, it would pass.
  std::string padded = std::string(rfc_seed) + std::string(session::max_key_file - 64, ' ');
  plant(padded);
  testing::internal::CaptureStderr();
  EXPECT_EQ(hex(load().public_key), rfc_public);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  plant(padded + " ");
  testing::internal::CaptureStderr();
  EXPECT_NE(hex(load().public_key), rfc_public);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid key file " + key + ", creating a new one.\n");
  EXPECT_EQ(content().size(), 64u);

  // 2 GB (sparse) costs no time at start.
  plant(rfc_seed);
  // 2ull << 30 is 2147483648 bytes; resize_file extends the file with a hole, so planting it is
  // cheap, and only reading it whole would take time.
  fs::resize_file(key, 2ull << 30);
  auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  load();
  testing::internal::GetCapturedStderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(content().size(), 64u);
}

TEST_F(KeyFile, WriteFailuresAreReported) {
  // A folder at the key's path makes the write fail with the system's "Is a directory" text.
  fs::create_directories(key);  // a folder where the file belongs
  auto r = session::load_or_create_key(dir.string());
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "Failed to write " + key + ": Is a directory");

  std::ofstream(root / "file") << "x";
  // A regular file inside the folder path makes folder creation fail first, with the "Failed to
  // create" prefix and "Not a directory".
  auto below_file = (root / "file" / "sub").string();
  r = session::load_or_create_key(below_file);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "Failed to create " + below_file + ": Not a directory");
}

// A session whose connector finds no instance, for the state kept under the lock.
std::shared_ptr<session::Session> idle_session() {
  session::Options o;
  o.folders = std::vector<fs::path>{"/nonexistent/instances"};
  // With a 100 ms pause between failed attempts, the 450 ms sleep in the test below leaves room
  // for at least two more attempts.
  o.retry_pause = std::chrono::milliseconds(100);
  o.client_wait = std::chrono::milliseconds(2000);
  return session::Session::start(session::KeyPair{}, o);
}

TEST(Session, ShownChangesOnlyForANewDocumentAndFollowResetsIt) {
  auto s = idle_session();
  auto a = rpc::Value(uint64_t{7});
  EXPECT_TRUE(s->set_shown(a));
  // Showing the same value twice reports no change, while the string "7" differs from the integer
  // 7.
  EXPECT_FALSE(s->set_shown(a));
  EXPECT_TRUE(s->set_shown(rpc::Value::str("7")));
  EXPECT_TRUE(s->set_shown(a));
  s->set_follow(false);
  // After set_follow, the last shown value is forgotten, so the same value counts as new again.
  EXPECT_TRUE(s->set_shown(a));
  // The data fields are read under the session mutex, as the session itself does.
  std::lock_guard lock(s->mutex);
  EXPECT_FALSE(s->data.follow);
}

TEST(Session, WithoutAnInstanceTheCallFailsAfterTheNextAttempt) {
  auto s = idle_session();
  // The call fails after the attempt it triggers instead of waiting for client_wait.
  auto r = s->client();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Cannot connect to Kestrune (no running Kestrune instance with enabled RPC server found). Ask the user to "
            "start the Kestrune application and to enable the RPC server in its workspace settings ('Enable RPC "
            "Server'), then retry.");
  auto [status, version] = s->status();
  EXPECT_EQ(status, "disconnected");
  EXPECT_EQ(version, std::nullopt);
  uint64_t before;
  {
    std::lock_guard lock(s->mutex);
    // The count is read under the lock and the lock is released before sleeping, so the background
    // attempts can go on.
    before = s->data.attempts;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  std::lock_guard lock(s->mutex);
  EXPECT_GE(s->data.attempts, before + 2) << "failed attempts repeat after the pause";
}

}  // namespace
