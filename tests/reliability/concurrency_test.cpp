// Many threads on one context: each owns a subtree it changes and reads back
// against its own model, and all of them create, delete, read and enumerate
// keys of one shared subtree.  At the end the store is sound and every
// owned subtree is exactly what its thread did.
#include <thread>

#include "model.h"
#include "support/value_util.h"

namespace krgtest {
namespace {

// The main thread creates SYSTEM.shared and one subtree per worker, then starts the workers, each
// running random operations through the one context. A worker records its own subtree in a Model
// and its failures as strings, both of which no other thread touches, so they need no lock.
// Operations on shared keys accept the statuses that a concurrent delete can cause. Only after
// joining all threads does the main thread check the store, report the errors and compare each
// model with what the store returns.
constexpr u32 kThreads = 6;
constexpr u32 kRounds = 120;

struct Worker {
  RegStore *s;
  u32 id;
  Model own;  // the keys below SYSTEM.t<id>
  std::vector<std::string> errors;

  void fail(const std::string &what, u32 rc) {
    // Keeps the first five errors, so that one early fault does not flood the report.
    if (errors.size() < 5) errors.push_back(what + " rc " + std::to_string(rc));
  }
  void run() {
    // The seed depends only on the id, so each worker draws its own repeatable sequence; how the
    // threads interleave still varies.
    std::mt19937_64 rng(id * 7919 + 1);
    const std::string top = "SYSTEM.t" + std::to_string(id);
    for (u32 r = 0; r < kRounds; ++r) {
      const std::string mine = top + ".k" + std::to_string(rng() % 6);
      const std::string shared = "SYSTEM.shared.s" + std::to_string(rng() % 4);
      // Results 5 and 6 both reach the default, so enumeration runs about twice as often as any
      // other operation.
      switch (rng() % 7) {
        case 0: {  // create an own key, or a shared one that may be there
          KeyRef p(*s, top.c_str());
          prop_key *k = nullptr;
          u32 disp = 0;
          const std::string sub = mine.substr(top.size() + 1);
          u32 rc = prop_create_key(s->ctx, p.key, sub.c_str(), s->sec, &k, &disp);
          if (rc != 0) fail("create " + mine, rc);
          if (k) prop_close(s->ctx, k);
          // Creating a key that exists keeps its value and security, so the model entry is only
          // filled when it is new.
          if (!own.count(mine)) own[mine].sec = s->sec;
          KeyRef sp(*s, "SYSTEM.shared");
          // 14 is the length of "SYSTEM.shared.", which leaves a name such as "s2".
          rc = prop_create_key(s->ctx, sp.key, shared.substr(14).c_str(), s->sec, &k, &disp);
          if (rc != 0) fail("create " + shared, rc);
          if (k) prop_close(s->ctx, k);
          break;
        }
        case 1: {  // set an own value and read it back
          if (!own.count(mine)) break;
          KeyRef k(*s, mine.c_str());
          // Sizes run from 1 to 9000 bytes, from a value held in the node alone to one with three
          // value pages. The main thread compares the last one set with the store after the join.
          const std::vector<u8> v = pattern(1 + u32(rng() % 9000), u32(rng()));
          u32 rc = prop_set_value(s->ctx, k.key, BYTESTREAM, v.data(), u32(v.size()));
          if (rc != 0) fail("set " + mine, rc);
          own[mine].type = BYTESTREAM;
          own[mine].value = v;
          break;
        }
        case 2: {  // own security
          if (!own.count(mine)) break;
          KeyRef k(*s, mine.c_str());
          sec_attr sec = make_sec(u32(rng() % 64), READ, NONE, id % 2 ? "alice" : "bob", "staff");
          if (u32 rc = prop_set_security(s->ctx, k.key, &sec)) fail("setsec " + mine, rc);
          own[mine].sec = sec;
          break;
        }
        case 3: {  // delete an own key; a shared one may be gone already
          if (own.count(mine)) {
            KeyRef k(*s, mine.c_str());
            if (u32 rc = prop_delete_key(s->ctx, k.key, 1)) fail("delete " + mine, rc);
            own.erase(mine);
          }
          KeyRef k(*s, shared.c_str());
          if (k.rc == 0) {
            const u32 rc = prop_delete_key(s->ctx, k.key, 1);
            // Between the open and the delete another thread may delete the key, or delete it and
            // create it anew on another page; these two statuses cover that.
            if (rc != 0 && rc != PROPR_ERR_KEY_NOT_FOUND && rc != PROPR_ERR_BAD_KEYHANDLE)
              fail("delete " + shared, rc);
          } else if (k.rc != PROPR_ERR_KEY_NOT_FOUND) {
            fail("open " + shared, k.rc);
          }
          break;
        }
        case 4: {  // shared values: any writer's, whole
          KeyRef k(*s, shared.c_str());
          if (k.rc != 0) break;
          // Length and content both name the writer: worker 3 writes 103 bytes of value 3.
          const std::vector<u8> v(100 + id, u8(id));
          const u32 rc = prop_set_value(s->ctx, k.key, UB4, v.data(), u32(v.size()));
          if (rc != 0 && rc != PROPR_ERR_KEY_NOT_FOUND && rc != PROPR_ERR_BAD_KEYHANDLE)
            fail("set " + shared, rc);
          std::vector<u8> buf(PROPR_MAX_VALUE_SIZE);
          u32 type = 0, size = u32(buf.size());
          // A failed read is passed over, as the key may be gone, and so is size 0, which a
          // freshly created key has before anyone sets it.
          if (prop_get_value(s->ctx, k.key, &type, buf.data(), &size, 0) == 0 && size != 0) {
            // For a size below 100 the unsigned subtraction wraps to a huge number, which the
            // comparison with kThreads also reports as torn.
            const u32 w = size - 100;
            if (w >= kThreads ||
                !std::all_of(buf.begin(), buf.begin() + size, [&](u8 b) { return b == u8(w); }))
              fail("torn shared value " + shared, size);
          }
          break;
        }
        default: {  // enumerations of the own and the shared subtree
          std::set<std::string> expect;
          for (const auto &[name, key] : own)
            if (name.rfind('.') == top.size()) expect.insert(name.substr(top.size() + 1));
          const std::vector<std::string> got = s->children(top);
          if (std::set<std::string>(got.begin(), got.end()) != expect)
            fail("enumerate " + top, u32(got.size()));
          for (const std::string &n : s->children("SYSTEM.shared")) {
            KeyRef k(*s, ("SYSTEM.shared." + n).c_str());
            // A listed key may be deleted before it is opened here, so not found is no error.
            if (k.rc != 0 && k.rc != PROPR_ERR_KEY_NOT_FOUND) fail("open shared " + n, k.rc);
          }
          break;
        }
      }
    }
  }
};

TEST(ContextConcurrency, ThreadsOnOneContextKeepTheirOwnSubtreesAndTheStoreSound) {
  RegStore s(3);
  s.fresh();
  {
    KeyRef sys(s, "SYSTEM");
    create_or_fail(s, sys.key, "shared");
    for (u32 i = 0; i < kThreads; ++i) create_or_fail(s, sys.key, "t" + std::to_string(i));
  }
  std::vector<Worker> workers;
  // All workers are added before the first thread starts, because growing the vector could move
  // them and leave the threads' references dangling.
  for (u32 i = 0; i < kThreads; ++i) workers.push_back({&s, i, {}, {}});
  std::vector<std::thread> threads;
  for (Worker &w : workers) threads.emplace_back([&w] { w.run(); });
  for (std::thread &t : threads) t.join();

  // Run after the join, so the check sees a store that no thread is changing.
  EXPECT_EQ(check_store(s.ctx), "");
  for (const std::string &n : s.children("SYSTEM.shared")) {
    // Shared keys: each one listed opens; their values the threads checked.
    KeyRef k(s, ("SYSTEM.shared." + n).c_str());
    EXPECT_EQ(k.rc, 0u) << n;
  }
  for (const Worker &w : workers) {
    for (const std::string &e : w.errors) ADD_FAILURE() << "thread " << w.id << ": " << e;
    Model sub = w.own;
    const std::string top = "SYSTEM.t" + std::to_string(w.id);
    // The subtree's top key is checked as well; it has the default security and no value. This
    // extra entry is why the child count below is compared with the size less one.
    sub[top].sec = s.sec;
    std::string d;
    for (const auto &[name, key] : sub) {
      KeyRef k(s, name.c_str());
      std::vector<u8> buf(PROPR_MAX_VALUE_SIZE);
      u32 type = 0, size = u32(buf.size());
      if (k.rc != 0 || prop_get_value(s.ctx, k.key, &type, buf.data(), &size, 0) != 0) {
        d += name + " unreadable\n";
        continue;
      }
      buf.resize(size);
      if (type != key.type || buf != key.value) d += name + " value differs\n";
      sec_attr sec{};
      prop_get_security(s.ctx, k.key, &sec);
      if (sec.userperm != key.sec.userperm || std::strcmp(sec.username, key.sec.username) != 0)
        d += name + " security differs\n";
    }
    const std::vector<std::string> got = s.children(top);
    // Together with the loop, which opened every key of the model, an equal count shows that the
    // store holds no surplus child.
    EXPECT_EQ(got.size(), sub.size() - 1) << top;
    EXPECT_EQ(d, "") << top;
  }
}

}  // namespace
}  // namespace krgtest
