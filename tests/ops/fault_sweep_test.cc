// Every operation that writes or removes store or set-up files, run again and
// again with the 1st, 2nd, 3rd ... file system call failed, until a run meets
// no fault. Whatever call fails, and however it fails (EIO, ENOSPC, a short
// transfer, EINTR), the run reports the mapped status, every backup is the
// old one byte for byte or completely the new result and scrubs clean, the
// only other files left are recognisably temporary, and no descriptor is left
// open. (Memory leaks on these paths are caught by the sanitizer build.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "codec/compress.h"
#include "ops/delete.h"
#include "ops/prune.h"
#include "ops/recompress.h"
#include "ops/scrub.h"
#include "ops/sweep_support.h"
#include "ops/synthetic_full.h"
#include "setup/encrypt_init.h"
#include "setup/tls.h"
#include "store/backup.h"
#include "store/format.h"
#include "store/header.h"
#include "store/naming.h"
#include "store_writer.h"
#include "support/test_util.h"

namespace {

using test::is_temporary_name;
using test::restore;
using test::scrub_dir;
using test::snapshot;
using test::Snapshot;
using test::write_small_backup;

// One way of failing a call. ops lists the calls it applies to (empty: all).
struct FaultKind {
  const char* name;
  int err;
  size_t short_len;
  std::vector<fs_op> ops;
};

const FaultKind KINDS[] = {
    {"Eio", EIO, 0, {}},
    // A full disk fails what allocates: creating, writing, flushing, renaming.
    {"Enospc",
     ENOSPC,
     0,
     {FS_OP_OPEN, FS_OP_PWRITE, FS_OP_FSYNC, FS_OP_RENAME, FS_OP_LINK, FS_OP_COPY, FS_OP_CLOSE,
      FS_OP_MKDIR, FS_OP_FTRUNCATE}},
    // One byte moves instead of all that was asked for.
    {"ShortTransfer", 0, 1, {FS_OP_PREAD, FS_OP_PWRITE, FS_OP_COPY}},
    {"Eintr", EINTR, 0, {FS_OP_PREAD, FS_OP_PWRITE, FS_OP_COPY}},
};

void PrintTo(const FaultKind& kind, std::ostream* os) {
  *os << kind.name;
}

std::string kind_name(const testing::TestParamInfo<FaultKind>& info) {
  return info.param.name;
}

struct RunOutcome {
  status_t status = STATUS_OK;
  bool fired = false;
  fs_op op = FS_OP_OPEN;
  uint64_t k = 0;
  std::string log;  // what the run wrote to standard error
};

class FaultSweepTest : public ::testing::TestWithParam<FaultKind> {
 protected:
  // Restores the starting state, runs the operation with call k failed, and
  // checks what every run must leave; then check() adds the operation's own
  // checks. Stops at the first run that meets no fault (which must succeed),
  // or at the first run that breaks a check.
  void sweep(const std::function<void()>& reset, const std::function<status_t()>& run,
             const std::function<void(const RunOutcome&)>& check) {
    const FaultKind& kind = GetParam();
    for (uint64_t k = 1; k < 5000; k++) {
      SCOPED_TRACE(std::string(kind.name) + " at call " + std::to_string(k));
      reset();
      int fds = test::open_fd_count();
      RunOutcome r;
      r.k = k;
      {
        test::FaultInjector faults;
        faults.only(kind.ops);
        faults.fail_at(k, kind.err, kind.short_len);
        testing::internal::CaptureStderr();
        r.status = run();
        r.log = testing::internal::GetCapturedStderr();
        r.fired = faults.fired();
        r.op = faults.fired_op();
      }
      EXPECT_EQ(test::open_fd_count(), fds) << "a descriptor leaked";
      if (!r.fired) {
        EXPECT_EQ(r.status, STATUS_OK) << "the run without a fault";
        check(r);
        EXPECT_GT(k, 1u) << "the sweep failed no call";
        return;
      }
      expect_mapped_status(r);
      check(r);
      if (HasFailure()) {
        ADD_FAILURE() << "status " << r.status << " after failing op " << int(r.op)
                      << "; the run logged:\n"
                      << r.log;
        return;
      }
    }
    FAIL() << "the operation never ran without a fault";
  }

  // EIO and ENOSPC are "I/O error". A short write or copy and an EINTR in a
  // write or copy loop are completed by the loop, so the run succeeds; a
  // single pread is not retried, and its short count is damage to the reader
  // (a scan skips such a header, so a chain member may then be "not found").
  void expect_mapped_status(const RunOutcome& r) {
    if (r.status == STATUS_OK) return;
    // A removal whose scan could not read a meta file (whatever the fault)
    // removes nothing and says so; the removal sweeps check that nothing changed.
    if (r.status == STATUS_CORRUPT && r.log.find("ERROR nothing removed: ") != std::string::npos)
      return;
    const FaultKind& kind = GetParam();
    if (kind.short_len != 0) {
      EXPECT_EQ(r.op, FS_OP_PREAD) << "a short write or copy must be completed";
      EXPECT_TRUE(r.status == STATUS_CORRUPT || r.status == STATUS_NOT_FOUND) << r.status;
    } else if (kind.err == EINTR) {
      EXPECT_EQ(r.op, FS_OP_PREAD) << "an interrupted write or copy must be repeated";
      EXPECT_EQ(r.status, STATUS_IO);
    } else {
      EXPECT_EQ(r.status, STATUS_IO);
    }
  }

  // Every file of dir is a backup from `allowed` (meta and image byte for
  // byte as there), or temporary. Returns the meta names present.
  std::vector<std::string> expect_backups_from(const std::string& dir,
                                               const std::vector<Snapshot>& allowed) {
    std::vector<std::string> metas;
    Snapshot now = snapshot(dir);
    for (const auto& [name, bytes] : now) {
      if (!test::is_meta_name(name)) continue;
      metas.push_back(name);
      std::string image = test::image_name_of(name);
      bool matches = false;
      for (const Snapshot& a : allowed) {
        auto m = a.find(name), i = a.find(image);
        if (m != a.end() && i != a.end() && m->second == bytes && now.count(image) &&
            now.at(image) == i->second)
          matches = true;
      }
      EXPECT_TRUE(matches) << name << " is neither the old backup nor the new one";
    }
    for (const auto& [name, bytes] : now) {
      if (test::is_meta_name(name)) continue;
      bool paired = false;
      for (const std::string& m : metas) paired = paired || test::image_name_of(m) == name;
      EXPECT_TRUE(paired || is_temporary_name(name)) << name << " is left behind";
    }
    return metas;
  }

  test::TempDir tmp_;
};

// ---- Store writes ----

TEST_P(FaultSweepTest, MetaWriteLeavesTheOldMetaFileOrTheNewOne) {
  const std::string dir = tmp_.path() + "/store";
  std::filesystem::create_directory(dir);
  writer_result w = write_small_backup(dir, "db-full", KIND_FULL, "", 1);
  loaded_backup b;
  ASSERT_EQ(backup_load(w.meta_path.c_str(), &b), STATUS_OK);
  backup_header changed = *b.header;
  header_set_retain_until(&changed, 1900000000);
  std::vector<block_entry> table = b.table;
  backup_release(&b);

  Snapshot before = snapshot(dir);
  ASSERT_EQ(meta_write(w.meta_path.c_str(), 0644, changed, table.data(), table.size()), STATUS_OK);
  Snapshot after = snapshot(dir);
  ASSERT_NE(after, before);

  sweep([&] { restore(dir, before); },
        [&] { return meta_write(w.meta_path.c_str(), 0644, changed, table.data(), table.size()); },
        [&](const RunOutcome& r) {
          std::vector<std::string> metas = expect_backups_from(dir, {before, after});
          EXPECT_EQ(metas.size(), 1u);
          if (r.status == STATUS_OK) {
            EXPECT_EQ(test::read_file(w.meta_path), after.at("db-full.infb"));
          }
          EXPECT_EQ(scrub_dir(dir), STATUS_OK);
        });
}

// ---- Synthetic full ----

TEST_P(FaultSweepTest, SyntheticFullLeavesTheChainAndAtMostOneWholeNewFull) {
  const std::string src = tmp_.path() + "/src", out = tmp_.path() + "/out";
  std::filesystem::create_directory(src);
  writer_result f = write_small_backup(src, "db-full", KIND_FULL, "", 1);
  writer_result d = write_small_backup(src, "db-diff", KIND_DIFF, f.meta_path, 2, {1, 2, 7});
  writer_result i = write_small_backup(src, "db-inc", KIND_INC, d.meta_path, 3, {2, 3, 11});
  Snapshot chain = snapshot(src);
  synthetic_full_request req;
  req.target = i.meta_path.c_str();
  req.search_dir = src.c_str();
  req.out_dir = out.c_str();
  req.name = "collapsed";

  // The reference result: its table and image; the header differs from run
  // to run only in identity and time.
  std::filesystem::create_directory(out);
  ASSERT_EQ(test::quietly([&] { return synthetic_full(req); }), STATUS_OK);
  std::vector<uint8_t> ref_table, ref_image;
  for (const std::string& name : test::list_dir(out)) {
    std::vector<uint8_t> bytes = test::read_file(out + "/" + name);
    if (test::is_meta_name(name))
      ref_table.assign(bytes.begin() + HEADER_SIZE, bytes.end());
    else
      ref_image = bytes;
  }
  ASSERT_FALSE(ref_image.empty());

  sweep([&] { test::fresh_dir(out); }, [&] { return synthetic_full(req); },
        [&](const RunOutcome& r) {
          EXPECT_EQ(snapshot(src), chain) << "the chain was changed";
          std::vector<std::string> metas;
          for (const std::string& name : test::list_dir(out)) {
            if (test::is_meta_name(name)) metas.push_back(name);
          }
          ASSERT_LE(metas.size(), 1u);
          if (r.status == STATUS_OK) {
            EXPECT_EQ(metas.size(), 1u);
          }
          for (const std::string& name : test::list_dir(out)) {
            std::vector<uint8_t> bytes = test::read_file(out + "/" + name);
            if (test::is_meta_name(name)) {
              EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + HEADER_SIZE, bytes.end()), ref_table);
            } else if (!metas.empty() && name == test::image_name_of(metas[0])) {
              EXPECT_EQ(bytes, ref_image);
            } else {
              EXPECT_TRUE(is_temporary_name(name)) << name << " is left behind";
            }
          }
          EXPECT_EQ(scrub_dir(out), STATUS_OK);
        });
}

// ---- Recompress ----

// On one thread and on several: the workers make no file call, so a failed
// call is met by the thread that reads and writes, in table order.
TEST_P(FaultSweepTest, RecompressLeavesTheOldBackupOrTheNewOne) {
  const std::string dir = tmp_.path() + "/store";
  std::filesystem::create_directory(dir);
  writer_result w = write_small_backup(dir, "db-full", KIND_FULL, "", 1);
  write_small_backup(dir, "db-other", KIND_FULL, "", 5);
  Snapshot before = snapshot(dir);
  for (size_t threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    restore(dir, before);
    recompress_request req;
    req.meta_path = w.meta_path.c_str();
    req.codec = CODEC_LZ4;
    req.level = 1;
    req.threads = threads;
    ASSERT_EQ(recompress_backup(req), STATUS_OK);
    Snapshot after = snapshot(dir);
    ASSERT_NE(after.at("db-full.csfb"), before.at("db-full.csfb"));

    sweep([&] { restore(dir, before); }, [&] { return recompress_backup(req); },
          [&](const RunOutcome& r) {
            EXPECT_EQ(expect_backups_from(dir, {before, after}).size(), 2u);
            if (r.status == STATUS_OK) {
              EXPECT_EQ(test::read_file(w.image_path), after.at("db-full.csfb"));
            }
            EXPECT_EQ(scrub_dir(dir), STATUS_OK);
          });
  }
}

// A recompress killed between its renames is finished (or undone) by the
// next prune in the directory before anything else. Whatever call fails,
// the backup is left as the kill left it, or whole: the old pair or the new.
TEST_P(FaultSweepTest, PruneFinishesAnInterruptedRecompressOrLeavesItAsItWas) {
  const std::string dir = tmp_.path() + "/store";
  std::filesystem::create_directory(dir);
  writer_result w = write_small_backup(dir, "db-full", KIND_FULL, "", 1);
  write_small_backup(dir, "db-other", KIND_FULL, "", 5);
  const Snapshot before = snapshot(dir);
  recompress_request rewrite;
  rewrite.meta_path = w.meta_path.c_str();
  rewrite.codec = CODEC_LZ4;
  ASSERT_EQ(test::quietly([&] { return recompress_backup(rewrite); }), STATUS_OK);
  const Snapshot after = snapshot(dir);
  const std::string meta = "db-full.infb", image = "db-full.csfb";
  Snapshot half = before;
  half[image] = after.at(image);
  half[image + BACKUP_SPARE_SUFFIX] = before.at(image);
  half[meta + ".tmp"] = after.at(meta);

  prune_request req;
  req.search_dir = dir.c_str();
  req.now = 1800000000;  // nothing has a retention: nothing is removed
  sweep([&] { restore(dir, half); }, [&] { return prune_backups(req); },
        [&](const RunOutcome& r) {
          Snapshot now = snapshot(dir);
          if (now == half) {
            EXPECT_NE(r.status, STATUS_OK) << "the swap was left half done";
            return;
          }
          std::erase_if(now, [](const auto& f) { return is_temporary_name(f.first); });
          EXPECT_TRUE(now == after || now == before) << "not a whole backup";
          EXPECT_EQ(scrub_dir(dir), STATUS_OK);
        });
}

// ---- Prune and delete ----

// An expired chain (FULL, DIFF, INC) with a newer FULL of the same name that
// keeps nothing of it, and an unrelated backup that stays.
struct RemovalStore {
  std::string dir;
  writer_result old_full, old_diff, old_inc, new_full, other;
};

// Removal changes a backup in one way only: its meta file goes (and then its
// image). A meta file that stays keeps its image.
void expect_removed_or_whole(const std::string& dir, const Snapshot& before,
                             const std::vector<std::string>& removable, const RunOutcome& r) {
  Snapshot now = snapshot(dir);
  for (const auto& [name, bytes] : before) {
    if (!test::is_meta_name(name)) continue;
    std::string image = test::image_name_of(name);
    bool may_go = std::find(removable.begin(), removable.end(), name) != removable.end();
    if (!now.count(name)) {
      EXPECT_TRUE(may_go) << name << " was removed";
      continue;
    }
    EXPECT_EQ(now.at(name), bytes) << name;
    ASSERT_TRUE(now.count(image)) << image << " is gone while its meta file stays";
    EXPECT_EQ(now.at(image), before.at(image)) << image;
  }
  for (const auto& [name, bytes] : now) {
    if (test::is_meta_name(name)) {
      EXPECT_TRUE(before.count(name)) << name;
    } else if (!before.count(name)) {
      EXPECT_TRUE(is_temporary_name(name)) << name;
    } else if (!now.count(name.substr(0, name.size() - 5) + ".infb") &&
               !now.count(name.substr(0, name.size() - 5) + ".indb") &&
               !now.count(name.substr(0, name.size() - 5) + ".inib")) {
      // The image of a removed backup stays only when its removal (or the
      // flush of the meta file's removal before it) failed.
      EXPECT_EQ(r.status, STATUS_IO) << name << " outlived its meta file";
    }
  }
}

class RemovalSweepTest : public FaultSweepTest {
 protected:
  void SetUp() override {
    s_.dir = tmp_.path() + "/store";
    std::filesystem::create_directory(s_.dir);
    const int64_t expired = 1700000500;
    s_.old_full =
        write_small_backup(s_.dir, "db-old-full", KIND_FULL, "", 1, {}, 1700000000, expired);
    s_.old_diff = write_small_backup(s_.dir, "db-old-diff", KIND_DIFF, s_.old_full.meta_path, 2,
                                     {1, 4}, 1700000100, expired);
    s_.old_inc = write_small_backup(s_.dir, "db-old-inc", KIND_INC, s_.old_diff.meta_path, 3,
                                    {4, 5}, 1700000200, expired);
    s_.new_full =
        write_small_backup(s_.dir, "db-new-full", KIND_FULL, "", 4, {}, 1800000000, expired);
    writer_backup_desc desc;
    desc.dir = s_.dir;
    desc.name = "web";
    desc.file_stem = "web-full";
    desc.block_size = 4096;
    desc.volume_size = 4 * 4096;
    desc.created = 1700000000;
    ASSERT_EQ(writer_write_backup(desc, &s_.other), STATUS_OK);
    before_ = snapshot(s_.dir);
  }
  // A backup is removed only after everything that depends on it, and a
  // backup that stays keeps everything it depends on, so no member of the
  // chain is ever left without its parent. A scan that could not read a
  // header removes nothing at all.
  void expect_no_orphan(const RunOutcome& r) {
    if (r.fired && r.op == FS_OP_REMOVE) {
      EXPECT_EQ(r.status, STATUS_IO) << "a file left behind fails the run";
    }
    if (r.log.find("ERROR nothing removed: ") != std::string::npos) {
      EXPECT_EQ(r.status, STATUS_CORRUPT);
      EXPECT_EQ(snapshot(s_.dir), before_) << "a refused run changed the store";
    }
    bool full = test::file_exists(s_.old_full.meta_path);
    bool diff = test::file_exists(s_.old_diff.meta_path);
    bool inc = test::file_exists(s_.old_inc.meta_path);
    EXPECT_TRUE(!inc || diff) << "the INC lost its parent";
    EXPECT_TRUE(!diff || full) << "the DIFF lost its parent";
    if (!r.fired) {
      EXPECT_FALSE(full || diff || inc);
    }
  }

  // Every backup is removed whole or kept whole (and then scrubs clean),
  // and no dependent outlives its parent.
  void expect_whole_removals(const RunOutcome& r) {
    expect_removed_or_whole(s_.dir, before_, chain_, r);
    EXPECT_EQ(scrub_dir(s_.dir), STATUS_OK);
    expect_no_orphan(r);
  }

  RemovalStore s_;
  Snapshot before_;
  const std::vector<std::string> chain_ = {"db-old-full.infb", "db-old-diff.indb",
                                           "db-old-inc.inib"};
};

TEST_P(RemovalSweepTest, PruneRemovesWholeBackupsDependentsFirst) {
  prune_request req;
  req.search_dir = s_.dir.c_str();
  req.now = 1750000000;
  sweep([&] { restore(s_.dir, before_); }, [&] { return prune_backups(req); },
        [&](const RunOutcome& r) { expect_whole_removals(r); });
}

TEST_P(RemovalSweepTest, DeleteRemovesWholeBackupsDependentsFirst) {
  delete_request req;
  req.meta_path = s_.old_full.meta_path.c_str();
  req.search_dir = s_.dir.c_str();
  sweep([&] { restore(s_.dir, before_); }, [&] { return delete_backup(req); },
        [&](const RunOutcome& r) { expect_whole_removals(r); });
}

// ---- Set-up files ----

bool is_key_text(const std::string& s) {
  if (s.size() != 65 || s.back() != '\n') return false;
  return std::all_of(s.begin(), s.end() - 1,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST_P(FaultSweepTest, EncryptInitWithForceLeavesTheOldKeyOrAWholeNewOne) {
  const std::string dir = tmp_.path() + "/keys";
  const std::string path = dir + "/block.key";
  const std::string old_key = std::string(64, 'a') + "\n";
  encrypt_init_request req;
  req.key_file = path.c_str();
  req.force = 1;
  char key[65];
  sweep(
      [&] {
        test::fresh_dir(dir);
        test::write_text(path, old_key);
      },
      [&] { return encrypt_init(req, key, sizeof key); },
      [&](const RunOutcome& r) {
        std::string now = test::read_text(path);
        if (r.status == STATUS_OK) {
          EXPECT_TRUE(is_key_text(now) && now != old_key);
          EXPECT_EQ(now.substr(0, 64), std::string(key));
          struct stat st;
          ASSERT_EQ(stat(path.c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 07777, 0600u);
        } else {
          EXPECT_TRUE(now == old_key || is_key_text(now)) << now;
        }
        for (const std::string& name : test::list_dir(dir)) {
          if (name != "block.key") {
            EXPECT_TRUE(is_temporary_name(name)) << name;
          }
        }
      });
}

TEST_P(FaultSweepTest, TlsInitWithForceLeavesTheOldPairOrAWholeNewOne) {
  const std::string dir = tmp_.path() + "/tls";
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  const std::string old_cert = "old certificate\n", old_key = "old key\n";
  tls_init_request req;
  req.cert_path = cert.c_str();
  req.key_path = key.c_str();
  req.force = 1;
  sweep(
      [&] {
        test::fresh_dir(dir);
        test::write_text(cert, old_cert);
        test::write_text(key, old_key);
      },
      [&] { return tls_init(req); },
      [&](const RunOutcome& r) {
        std::string c = test::read_text(cert), k = test::read_text(key);
        bool old_pair = c == old_cert && k == old_key;
        bool new_pair = c.rfind("-----BEGIN CERTIFICATE-----", 0) == 0 &&
                        c.ends_with("-----END CERTIFICATE-----\n") &&
                        k.rfind("-----BEGIN PRIVATE KEY-----", 0) == 0 &&
                        k.ends_with("-----END PRIVATE KEY-----\n");
        EXPECT_TRUE(old_pair || new_pair) << "a mixed or partial pair";
        if (r.status == STATUS_OK) {
          EXPECT_TRUE(new_pair);
        }
        for (const std::string& name : test::list_dir(dir)) {
          if (name != "cert.pem" && name != "key.pem") {
            EXPECT_TRUE(is_temporary_name(name)) << name;
          }
        }
      });
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultSweepTest, testing::ValuesIn(KINDS), kind_name);
INSTANTIATE_TEST_SUITE_P(Kinds, RemovalSweepTest, testing::ValuesIn(KINDS), kind_name);

}  // namespace
