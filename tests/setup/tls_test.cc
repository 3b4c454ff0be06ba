#include "setup/tls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/limited_run.h"
#include "support/test_util.h"

namespace {

using test::mode_of;
using test::umask_guard;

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

// True while the certificate is still valid `seconds` from now.
bool valid_in(const std::string& cert, long long seconds) {
  auto r = openssl({"x509", "-in", cert, "-noout", "-checkend", std::to_string(seconds)});
  return r.exit_status == 0;
}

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

// A directory that appears at the key path after the checks (while the new
// files are written) is still never moved aside or removed.
TEST_F(TlsInitTest, DirectoryAppearingAtAPathLateIsNeverMovedOrRemoved) {
  for (bool with_content : {true, false}) {
    test::FaultInjector faults;
    bool made = false;
    std::string key = key_;
    faults.fail_when(
        [&](fs_op op, const char*) {
          if (op == FS_OP_PWRITE && !made) {
            made = true;
            EXPECT_EQ(mkdir(key.c_str(), 0700), 0);
            if (with_content) test::write_text(key + "/inside", "keep me\n");
          }
          return false;
        },
        EIO);
    EXPECT_EQ(init(nullptr, 0, 1), STATUS_IO);
    ASSERT_TRUE(made);
    struct stat st;
    ASSERT_EQ(lstat(key_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    if (with_content) {
      EXPECT_EQ(test::read_text(key_ + "/inside"), "keep me\n");
      ASSERT_EQ(remove((key_ + "/inside").c_str()), 0);
    }
    EXPECT_EQ(test::list_dir(dir_.path()), std::vector<std::string>{"key.pem"});
    ASSERT_EQ(rmdir(key_.c_str()), 0);
  }
}

// ---- tls-init run as an operator runs it ----

namespace {

test::RunResult tls_run(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"tls-init"};
  all.insert(all.end(), args.begin(), args.end());
  return test::run_zuv_limited(all);
}

// The subjectAltName entries of a certificate, as openssl prints them.
std::string san_of(const std::string& cert) {
  auto r = openssl({"x509", "-in", cert, "-noout", "-ext", "subjectAltName"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  size_t nl = r.out.find('\n');
  std::string rest = nl == std::string::npos ? "" : r.out.substr(nl + 1);
  size_t b = rest.find_first_not_of(' ');
  return b == std::string::npos ? "" : rest.substr(b, rest.find_last_not_of(" \n") - b + 1);
}

const char* const ONE_FILE = "are one file: the certificate would replace the private key";

}  // namespace

// One file named two ways must never get both the key and the certificate:
// the key would be lost, and with --force the old key with it.
TEST(TlsInitRunTest, OneFileSpelledTwoWaysIsRefusedBeforeAnythingIsWritten) {
  test::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  const std::string pem = dir.file("srv.pem");
  // Neither exists yet: one directory, one last component.
  auto r = tls_run({"--cert", dir.path() + "/./srv.pem", "--key", pem});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find(ONE_FILE), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("tls-init failed: invalid argument or request (status=-3)"),
            std::string::npos);
  EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"sub"});

  // An old key that must survive, under every spelling, with --force.
  const std::string old_key = "-----BEGIN PRIVATE KEY-----\nold\n-----END PRIVATE KEY-----\n";
  test::write_text(pem, old_key);
  ASSERT_EQ(link(pem.c_str(), dir.file("hard.pem").c_str()), 0);
  const std::string sh = "cd " + test::shell_quote(dir.path()) + " && exec " +
                         test::shell_quote(test::program_path()) +
                         " tls-init --cert ./srv.pem --key srv.pem --force --no-syslog --no-log";
  std::vector<test::RunResult> runs = {
      test::run_limited("/bin/sh", {"-c", sh}),
      tls_run({"--cert", dir.path() + "/sub/../srv.pem", "--key", pem, "--force"}),
      tls_run({"--cert", dir.file("hard.pem"), "--key", pem, "--force"}),
      tls_run({"--cert", pem, "--key", pem, "--force"}),
  };
  for (const auto& run : runs) {
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_NE(run.err.find(ONE_FILE), std::string::npos) << run.err;
    EXPECT_EQ(test::read_text(pem), old_key);
  }
  EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"hard.pem", "srv.pem", "sub"}));
}

// Something other than a regular file at either path is never moved aside,
// emptied or replaced, --force or not: the run fails at once and both paths
// are as they were.
TEST(TlsInitRunTest, DirectoryOrFifoAtAPathIsRefusedWithOrWithoutForce) {
  test::TempDir dir;
  const std::string full = dir.file("full"), empty = dir.file("empty"), fifo = dir.file("fifo");
  ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
  test::write_text(full + "/inside", "keep me\n");
  ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  for (const std::string& odd : {full, empty, fifo}) {
    for (bool force : {false, true}) {
      for (bool at_key : {true, false}) {
        std::vector<std::string> args = {"--cert", at_key ? cert : odd, "--key",
                                         at_key ? odd : key};
        if (force) args.push_back("--force");
        auto r = tls_run(args);
        std::string what = odd + (force ? " --force" : "") + (at_key ? " as key" : " as cert");
        EXPECT_EQ(r.exit_status, 1) << what;
        EXPECT_NE(r.err.find(odd + " is not a regular file; refusing to replace it"),
                  std::string::npos)
            << what << "\n"
            << r.err;
        EXPECT_EQ(r.err.find("already exists"), std::string::npos) << what;
        EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"empty", "fifo", "full"}))
            << what;
      }
    }
  }
  EXPECT_EQ(test::read_text(full + "/inside"), "keep me\n");
  EXPECT_TRUE(test::list_dir(empty).empty());
}

// The subjectAltName is made from --cn as text OpenSSL reads as a list: only
// one host name, IP address or wildcard host name may go in, so a client
// trusting this certificate trusts it for that one name only.
TEST(TlsInitRunTest, CommonNameIsOneHostNameOrAddress) {
  test::TempDir dir;
  const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  for (const std::string& cn :
       {std::string("srv.local,DNS:*.bank.example,IP:10.0.0.1"), std::string("srv.local, x"),
        std::string("a b"), std::string("srv/x"), std::string(""), std::string("x_y"),
        std::string("*."), std::string("*"), std::string("a..b"), std::string(".a"),
        std::string("a.*.b"), std::string("email:x@y"), std::string("h\x1b[2Jx"),
        std::string(64, 'l') + ".example"}) {
    auto r = tls_run({"--cert", cert, "--key", key, "--cn", cn});
    EXPECT_EQ(r.exit_status, 1) << cn;
    EXPECT_NE(r.err.find("is not a host name, an IP address or a *. wildcard host name"),
              std::string::npos)
        << cn << "\n"
        << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "control bytes are shown escaped";
    EXPECT_TRUE(test::list_dir(dir.path()).empty()) << cn;
  }
  // A host name a common name cannot hold is said so, not reported as an
  // I/O error.
  const std::string long_name = std::string(60, 'a') + "." + std::string(20, 'b');
  auto too_long = tls_run({"--cert", cert, "--key", key, "--cn", long_name});
  EXPECT_EQ(too_long.exit_status, 1);
  EXPECT_NE(too_long.err.find("is longer than the 64 characters of a common name"),
            std::string::npos)
      << too_long.err;
  EXPECT_TRUE(test::list_dir(dir.path()).empty());
  struct {
    const char* cn;
    const char* san;
  } good[] = {{"srv.local", "DNS:srv.local"},
              {"*.backup.example", "DNS:*.backup.example"},
              {"zuv-target", "DNS:zuv-target"},
              {"10.0.0.1", "IP Address:10.0.0.1"},
              {"2001:db8::7", "IP Address:2001:DB8:0:0:0:0:0:7"}};
  for (const auto& g : good) {
    auto r = tls_run({"--cert", cert, "--key", key, "--cn", g.cn, "--force"});
    ASSERT_EQ(r.exit_status, 0) << g.cn << "\n" << r.err;
    EXPECT_EQ(san_of(cert), g.san) << g.cn;
  }
}

// Under umask 000 a certificate made with default permissions would be
// world-writable: any local user could put their own in its place.
TEST(TlsInitRunTest, CertificateIs0644AndKey0600WhateverTheUmask) {
  test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  {
    umask_guard open_umask(0);
    ASSERT_EQ(tls_run({"--cert", cert, "--key", key}).exit_status, 0);
    EXPECT_EQ(mode_of(cert), 0644u);
    EXPECT_EQ(mode_of(key), 0600u);
    test::write_text(cert, "old\n");
    ASSERT_EQ(chmod(cert.c_str(), 0666), 0);
    ASSERT_EQ(tls_run({"--cert", cert, "--key", key, "--force"}).exit_status, 0);
  }
  EXPECT_EQ(mode_of(cert), 0644u);
  EXPECT_EQ(mode_of(key), 0600u);
  auto verify = openssl({"verify", "-CAfile", cert, cert});
  EXPECT_EQ(verify.exit_status, 0) << verify.out << verify.err;

  if (!test::can_act_as_other_user()) GTEST_SKIP() << "needs root and setpriv";
  auto other = test::run_as_other_user("cat " + test::shell_quote(cert) + " >/dev/null && " +
                                       "echo mine >> " + test::shell_quote(cert));
  EXPECT_NE(other.exit_status, 0) << "another user could write the certificate";
  auto reads_key = test::run_as_other_user("cat " + test::shell_quote(key));
  EXPECT_NE(reads_key.exit_status, 0);
  EXPECT_EQ(test::read_text(cert).rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(test::read_text(cert).find("mine"), std::string::npos);
}
