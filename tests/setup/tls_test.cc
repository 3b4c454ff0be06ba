#include "setup/tls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

std::string openssl_path() {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t colon = dirs.find(':', pos);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(pos, colon - pos) + "/openssl";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    pos = colon + 1;
  }
  return "/usr/bin/openssl";
}

test::RunResult openssl(const std::vector<std::string>& args) {
  return test::run(openssl_path(), args);
}

std::string x509_text(const std::string& cert) {
  auto r = openssl({"x509", "-in", cert, "-noout", "-text"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.out;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// True while the certificate is still valid `seconds` from now.
bool valid_in(const std::string& cert, long long seconds) {
  auto r = openssl({"x509", "-in", cert, "-noout", "-checkend", std::to_string(seconds)});
  return r.exit_status == 0;
}

struct umask_guard {
  mode_t old;
  explicit umask_guard(mode_t m) : old(umask(m)) {}
  ~umask_guard() { umask(old); }
};

class TlsInitTest : public ::testing::Test {
 protected:
  status_t init(const char* cn = nullptr, int32_t days = 0, int32_t force = 0) {
    tls_init_request req;
    req.cert_path = cert_.c_str();
    req.key_path = key_.c_str();
    req.common_name = cn;
    req.days = days;
    req.force = force;
    return tls_init(req);
  }
  test::TempDir dir_;
  std::string cert_ = dir_.file("cert.pem");
  std::string key_ = dir_.file("key.pem");
};

}  // namespace

TEST_F(TlsInitTest, DefaultCertificateIsASelfSignedP256CertForZuvTarget) {
  {
    umask_guard open_umask(0);
    ASSERT_EQ(init(), STATUS_OK);
  }
  std::string text = x509_text(cert_);
  EXPECT_TRUE(contains(text, "Version: 3 (0x2)")) << text;
  EXPECT_TRUE(contains(text, "Signature Algorithm: ecdsa-with-SHA256")) << text;
  EXPECT_TRUE(contains(text, "Issuer: CN = zuv-target")) << text;
  EXPECT_TRUE(contains(text, "Subject: CN = zuv-target")) << text;
  EXPECT_TRUE(contains(text, "NIST CURVE: P-256")) << text;
  EXPECT_TRUE(contains(text, "X509v3 Subject Alternative Name")) << text;
  EXPECT_TRUE(contains(text, "DNS:zuv-target")) << text;

  auto verify = openssl({"verify", "-CAfile", cert_, cert_});
  EXPECT_EQ(verify.exit_status, 0) << verify.out << verify.err;
  EXPECT_TRUE(contains(verify.out, ": OK")) << verify.out;

  auto cert_pub = openssl({"x509", "-in", cert_, "-noout", "-pubkey"});
  auto key_pub = openssl({"pkey", "-in", key_, "-pubout"});
  ASSERT_EQ(key_pub.exit_status, 0) << key_pub.err;
  EXPECT_EQ(cert_pub.out, key_pub.out) << "the key must be the certificate's key";

  auto key_text = openssl({"pkey", "-in", key_, "-noout", "-text", "-passin", "pass:"});
  EXPECT_EQ(key_text.exit_status, 0) << key_text.err;
  EXPECT_TRUE(contains(key_text.out, "NIST CURVE: P-256")) << key_text.out;
}

TEST_F(TlsInitTest, KeyFileIsAnUnencryptedPkcs8PemReadableOnlyByItsOwner) {
  {
    umask_guard open_umask(0);
    ASSERT_EQ(init(), STATUS_OK);
  }
  std::string pem = test::read_text(key_);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << pem;
  EXPECT_TRUE(contains(pem, "-----END PRIVATE KEY-----\n"));
  EXPECT_FALSE(contains(pem, "ENCRYPTED"));
  EXPECT_EQ(mode_of(key_), 0600u);
  EXPECT_EQ(test::read_text(cert_).rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(test::list_dir(dir_.path()), (std::vector<std::string>{"cert.pem", "key.pem"}))
      << "no temporary file is left behind";
}

TEST_F(TlsInitTest, SerialIsPositiveAtMost16BytesAndFreshEachTime) {
  std::vector<std::string> serials;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(init(nullptr, 0, 1), STATUS_OK);
    auto r = openssl({"x509", "-in", cert_, "-noout", "-serial"});
    ASSERT_EQ(r.exit_status, 0);
    ASSERT_EQ(r.out.rfind("serial=", 0), 0u) << r.out;
    std::string hex = r.out.substr(7, r.out.find('\n') - 7);
    EXPECT_LE(hex.size(), 32u) << hex;
    EXPECT_EQ(hex.size() % 2, 0u) << hex;
    // openssl prints the magnitude, with "-" before a negative number. The
    // top bit of the first of 16 drawn bytes is cleared; when that byte is
    // 0, the number is shorter and its first byte may be anything.
    EXPECT_NE(hex[0], '-') << hex;
    if (hex.size() == 32) {
      EXPECT_LT(std::stoi(hex.substr(0, 2), nullptr, 16), 0x80) << hex;
    }
    EXPECT_NE(hex.find_first_not_of('0'), std::string::npos) << "zero is not positive";
    for (const auto& s : serials) EXPECT_NE(s, hex);
    serials.push_back(hex);
  }
}

TEST_F(TlsInitTest, SubjectAltNameIsAnIpForAddressesAndDnsOtherwise) {
  struct {
    const char* cn;
    const char* san;
  } cases[] = {{"192.0.2.10", "IP Address:192.0.2.10"},
               {"::1", "IP Address:0:0:0:0:0:0:0:1"},
               {"backup.example", "DNS:backup.example"},
               {"192.0.2", "DNS:192.0.2"}};
  for (const auto& c : cases) {
    ASSERT_EQ(init(c.cn, 0, 1), STATUS_OK) << c.cn;
    std::string text = x509_text(cert_);
    EXPECT_TRUE(contains(text, c.san)) << c.cn << "\n" << text;
    EXPECT_TRUE(contains(text, std::string("Subject: CN = ") + c.cn)) << text;
    EXPECT_TRUE(contains(text, std::string("Issuer: CN = ") + c.cn)) << text;
  }
}

TEST_F(TlsInitTest, ValidityIs3650DaysByDefaultAndForZeroOrLessElseAsGiven) {
  const long long day = 86400, slack = 600;
  for (int32_t days : {0, -1, -5000}) {
    ASSERT_EQ(init(nullptr, days, 1), STATUS_OK) << days;
    EXPECT_TRUE(valid_in(cert_, 3650 * day - slack)) << days;
    EXPECT_FALSE(valid_in(cert_, 3650 * day + slack)) << days;
  }
  ASSERT_EQ(init(nullptr, 1, 1), STATUS_OK);
  EXPECT_TRUE(valid_in(cert_, day - slack));
  EXPECT_FALSE(valid_in(cert_, day + slack));
  EXPECT_TRUE(valid_in(cert_, 0)) << "valid from now on";
}

TEST_F(TlsInitTest, ExistingFileWithoutForceIsRefusedAndNothingIsCreated) {
  test::write_text(cert_, "old certificate\n");
  EXPECT_EQ(init(), STATUS_EXISTS);
  EXPECT_FALSE(test::file_exists(key_));
  EXPECT_EQ(test::read_text(cert_), "old certificate\n");
  ASSERT_EQ(remove(cert_.c_str()), 0);

  test::write_text(key_, "old key\n");
  EXPECT_EQ(init(), STATUS_EXISTS);
  EXPECT_FALSE(test::file_exists(cert_));
  EXPECT_EQ(test::read_text(key_), "old key\n");
  EXPECT_EQ(test::list_dir(dir_.path()), (std::vector<std::string>{"key.pem"}));
}

TEST_F(TlsInitTest, ForceReplacesBothFilesAndTightensTheKeysMode) {
  test::write_text(cert_, "old certificate\n");
  test::write_text(key_, "old key\n");
  ASSERT_EQ(chmod(key_.c_str(), 0644), 0);
  ASSERT_EQ(init("backup.example", 0, 1), STATUS_OK);
  EXPECT_TRUE(contains(x509_text(cert_), "DNS:backup.example"));
  EXPECT_EQ(test::read_text(key_).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(mode_of(key_), 0600u);
  EXPECT_EQ(test::list_dir(dir_.path()), (std::vector<std::string>{"cert.pem", "key.pem"}));
}

TEST_F(TlsInitTest, ValidityTooLongToRepresentFailsAndWritesNothing) {
  EXPECT_EQ(init(nullptr, INT32_MAX), STATUS_IO);
  EXPECT_TRUE(test::list_dir(dir_.path()).empty());
}

TEST_F(TlsInitTest, SymbolicLinksAtEitherPathAreNeverWrittenThrough) {
  std::string target = dir_.file("target");
  ASSERT_EQ(symlink(target.c_str(), key_.c_str()), 0);
  EXPECT_EQ(init(), STATUS_IO) << "a dangling link at the key path";
  EXPECT_EQ(init(nullptr, 0, 1), STATUS_IO);
  EXPECT_FALSE(test::file_exists(target));
  EXPECT_FALSE(test::file_exists(cert_));

  test::write_text(target, "their file\n");
  EXPECT_EQ(init(), STATUS_EXISTS) << "an existing link target without --force";
  ASSERT_EQ(remove(key_.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), cert_.c_str()), 0);
  EXPECT_EQ(init(nullptr, 0, 1), STATUS_IO);
  EXPECT_EQ(test::read_text(target), "their file\n");
  EXPECT_FALSE(test::file_exists(key_));
}

TEST_F(TlsInitTest, MissingOrIdenticalPathsAreInvalid) {
  tls_init_request req;
  req.key_path = key_.c_str();
  EXPECT_EQ(tls_init(req), STATUS_INVALID);
  req.cert_path = cert_.c_str();
  req.key_path = nullptr;
  EXPECT_EQ(tls_init(req), STATUS_INVALID);
  EXPECT_EQ(make_self_signed_cert(cert_.c_str(), key_.c_str(), nullptr, 0, 0), STATUS_INVALID);
  EXPECT_EQ(make_self_signed_cert(cert_.c_str(), cert_.c_str(), "x", 0, 0), STATUS_INVALID);
  EXPECT_TRUE(test::list_dir(dir_.path()).empty());
}

// Whichever file system call fails, the pair on disk is the old pair or the
// complete new one: never a new key beside an old certificate, never a
// half-written file, never a temporary file left over.
TEST_F(TlsInitTest, EveryFailedFileSystemCallLeavesTheOldPairOrTheNewOne) {
  const std::string old_cert = "old certificate\n", old_key = "old key\n";
  int fds = test::open_fd_count();
  int old_results = 0;
  for (uint64_t n = 1;; n++) {
    test::write_text(cert_, old_cert);
    test::write_text(key_, old_key);
    status_t s;
    bool fired;
    {
      test::FaultInjector faults;
      faults.fail_at(n, EIO);
      s = init(nullptr, 0, 1);
      fired = faults.fired();
    }
    if (!fired) {
      ASSERT_EQ(s, STATUS_OK);
      ASSERT_GT(n, 10u) << "the fault loop should have covered several calls";
      break;
    }
    std::string cert = test::read_text(cert_), key = test::read_text(key_);
    bool old_pair = cert == old_cert && key == old_key;
    bool new_pair = cert != old_cert && key != old_key;
    EXPECT_TRUE(old_pair || new_pair) << "call " << n << " left a mixed pair";
    if (s == STATUS_OK) {
      EXPECT_TRUE(new_pair) << "call " << n;
    }
    if (old_pair) old_results++;
    // Only a failed removal of the moved-aside old key may leave it, and then
    // the failure is reported.
    for (const std::string& name : test::list_dir(dir_.path())) {
      if (name == "cert.pem" || name == "key.pem") continue;
      EXPECT_EQ(name.rfind("key.pem.old-", 0), 0u) << "call " << n << " left " << name;
      EXPECT_NE(s, STATUS_OK) << "call " << n << " left " << name;
      EXPECT_EQ(test::read_text(dir_.file(name)), old_key);
      ASSERT_EQ(remove(dir_.file(name).c_str()), 0);
    }
    EXPECT_EQ(test::open_fd_count(), fds) << "call " << n;
  }
  EXPECT_GT(old_results, 0);
}
