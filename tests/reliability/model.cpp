// The model of a store's keys and the generator of random calls on it.
#include "model.h"

#include <algorithm>

#include "support/value_util.h"

namespace krgtest {

// Draws random calls, predicts their effect and compares the prediction with a real store. A Model
// maps full key names to value, type and security. next_step draws a step that fits the model,
// run_step makes it on the store, apply_step makes it on the model, and diff tells where the two
// part. Steps pick their keys from the model, so a step must be applied there before the next one
// is drawn. apply_step and run_step read a Step the same way, and a change to one needs the same
// change in the other.
Model fresh_model(const sec_attr &sec) {
  Model m;
  for (const char *k : kFirstKeys) m[k].sec = sec;
  return m;
}

std::string diff(RegStore &s, const Model &m) {
  std::string out;
  const std::set<std::string> names = key_names(s);
  for (const auto &[name, key] : m)
    if (!names.count(name)) out += "missing " + name + "\n";
  for (const std::string &n : names)
    if (!m.count(n)) out += "extra " + n + "\n";
  // Values are compared only once the names agree, since the loop below opens each key of the
  // model by name. An empty result means that store and model match.
  if (!out.empty()) return out;
  for (const auto &[name, key] : m) {
    KeyRef k(s, name.c_str());
    std::vector<u8> buf(PROPR_MAX_VALUE_SIZE);
    // `size` goes in as the room in the buffer and comes back as the length of the value. A key
    // whose value was deleted must still read with rc 0, as NOVALUE with no bytes.
    u32 type = 0, size = u32(buf.size());
    const u32 rc = prop_get_value(s.ctx, k.key, &type, buf.data(), &size, 0);
    buf.resize(rc == 0 ? size : 0);
    if (rc != 0 || type != key.type || buf != key.value)
      out += name + ": value differs (rc " + std::to_string(rc) + ", type " + std::to_string(type) +
             ", size " + std::to_string(buf.size()) + ")\n";
    sec_attr sec{};
    prop_get_security(s.ctx, k.key, &sec);
    // Compared field by field, the names with strcmp, so that bytes behind a terminator make no
    // difference.
    if (sec.userperm != key.sec.userperm || sec.groupperm != key.sec.groupperm ||
        sec.otherperm != key.sec.otherperm || std::strcmp(sec.username, key.sec.username) != 0 ||
        std::strcmp(sec.groupname, key.sec.groupname) != 0)
      out += name + ": security differs\n";
  }
  return out;
}

namespace {

// Strictly below: a key is not under itself. The dot test keeps SYSTEM.ab from passing as a child
// of SYSTEM.a, and the size test, made first, keeps the index in range.
bool under(const std::string &name, const std::string &top) {
  return name.size() > top.size() && name.compare(0, top.size(), top) == 0 &&
         name[top.size()] == '.';
}
bool is_first(const std::string &name) {
  return name.find('.') == std::string::npos;
}

template <class T>
const T &pick(std::mt19937_64 &rng, const std::vector<T> &v) {
  // `v` must not be empty, as the modulus would be zero; the result refers into `v`, which has to
  // outlive it.
  return v[rng() % v.size()];
}

std::vector<std::string> keys_of(const Model &m, bool first_too) {
  std::vector<std::string> out;
  for (const auto &[name, key] : m)
    if (first_too || !is_first(name)) out.push_back(name);
  return out;
}

// Sizes that reach the node only, one value page, several and the most.
std::vector<u8> random_value(std::mt19937_64 &rng, u32 cap) {
  static const u32 sizes[] = {1, 40, 256, 257, 4000, 4321, 9000, 30000, PROPR_MAX_VALUE_SIZE};
  u32 size = sizes[rng() % std::size(sizes)];
  // A size above the cap is redrawn from 1..cap and so is never 0. With a cap of 4000, the entry
  // 4000 stays and 4321 is redrawn.
  if (size > cap) size = 1 + u32(rng() % cap);
  return pattern(size, u32(rng()));
}

sec_attr random_sec(std::mt19937_64 &rng) {
  static const char *const users[] = {"root", "alice", "bob", "carol"};
  static const char *const groups[] = {"dba", "staff", "ops"};
  return make_sec(u32(rng() % 64), u32(rng() % 64), u32(rng() % 64), users[rng() % 4],
                  groups[rng() % 3]);
}

std::string component(std::mt19937_64 &rng) {
  // Only c0 to c11 exist, so creates often meet a key that is already there and moves a name that
  // is taken.
  return "c" + std::to_string(rng() % 12);
}

// A step on one key of the model, as a batch may hold it: no move, small values.
Step simple_step(std::mt19937_64 &rng, const Model &m, u32 cap) {
  Step st;
  const u32 r = u32(rng() % 100);
  const std::vector<std::string> all = keys_of(m, true), inner = keys_of(m, false);
  // Without inner keys a create is forced, because the other kinds pick from `inner`. First-level
  // keys serve only as parents here; they are never changed or deleted.
  if (r < 25 || inner.empty()) {
    st.kind = r % 2 ? Step::kCreateNSet : Step::kCreate;
    st.key = pick(rng, all);
    st.name = component(rng);
    if (rng() % 3 == 0) st.name += "." + component(rng);
    st.sec = random_sec(rng);
    if (st.kind == Step::kCreateNSet) {
      st.type = 1 + u32(rng() % 5);
      st.value = random_value(rng, cap);
    }
  } else if (r < 55) {
    st.kind = Step::kSetValue;
    st.key = pick(rng, inner);
    st.type = 1 + u32(rng() % 5);
    st.value = random_value(rng, cap);
  } else if (r < 65) {
    st.kind = Step::kSetSecurity;
    st.key = pick(rng, inner);
    st.sec = random_sec(rng);
  } else if (r < 75) {
    st.kind = Step::kDelete;
    st.key = pick(rng, inner);
  } else {
    st.kind = Step::kDeleteValue;
    std::vector<std::string> with;
    for (const std::string &k : inner)
      if (m.at(k).type != NOVALUE) with.push_back(k);
    // No key has a value to delete, so draw again; three draws in four land on another kind, which
    // ends the recursion.
    if (with.empty()) return simple_step(rng, m, cap);
    st.key = pick(rng, with);
  }
  return st;
}

}  // namespace

Step next_step(std::mt19937_64 &rng, const Model &m) {
  const u32 r = u32(rng() % 100);
  const std::vector<std::string> inner = keys_of(m, false);
  // About one step in ten is a move and one in ten a batch. While there are no inner keys, the
  // draws meant for a move fall through to the batch.
  if (r < 10 && !inner.empty()) {
    Step st;
    st.kind = Step::kMove;
    st.key = pick(rng, inner);
    // Below a key outside the moved subtree, under a name still free there.
    std::vector<std::string> parents;
    // Never ends up empty: the moved key is an inner one, so the first-level keys always qualify.
    for (const std::string &k : keys_of(m, true))
      if (k != st.key && !under(k, st.key)) parents.push_back(k);
    st.value.clear();
    const std::string parent = pick(rng, parents);
    st.name = component(rng);
    // run_step passes no key to replace, so a taken name calls for a new draw.
    if (m.count(parent + "." + st.name)) return next_step(rng, m);
    st.batch.clear();
    st.sec = {};
    st.type = 0;
    st.key += "\n" + parent;  // source and target parent
    return st;
  }
  if (r < 20) {
    Step st;
    st.kind = Step::kBatch;
    // Each record is drawn from the model as the earlier records leave it, while `m` stays
    // untouched; the caller applies the whole batch.
    Model work = m;
    std::vector<std::string> deleted;  // by earlier records of this batch
    const u32 n = 2 + u32(rng() % 3);
    for (u32 i = 0; i < n; ++i) {
      // The cap is the size of the record's value array, into which run_step copies the value.
      Step sub = simple_step(rng, work, sizeof(prop_batch_op::value));
      // Batch records name keys opened before the batch runs.  A handle whose
      // key an earlier record deleted is stale even where a later record made
      // the name again (refused with 7, or 4 while the new key is cached
      // without its page), so the model cannot take it.
      const auto gone = [&](const std::string &d) { return sub.key == d || under(sub.key, d); };
      // A key that an earlier record of this batch creates is in `work` but not in `m`, and could
      // not be opened beforehand. Skipped records are not replaced, so a batch holds one to four.
      if (!m.count(sub.key) || std::ranges::any_of(deleted, gone)) continue;
      if (sub.kind == Step::kDelete) deleted.push_back(sub.key);
      apply_step(sub, &work);
      st.batch.push_back(std::move(sub));
    }
    if (st.batch.empty()) return next_step(rng, m);
    return st;
  }
  return simple_step(rng, m, PROPR_MAX_VALUE_SIZE);
}

void apply_step(const Step &st, Model *m) {
  switch (st.kind) {
    case Step::kCreate:
    case Step::kCreateNSet: {
      std::string path = st.key;
      size_t from = 0;
      // Walks the name part by part, as a create makes the missing parents too. For SYSTEM and
      // "c1.c2" it visits SYSTEM.c1, then SYSTEM.c1.c2. Keys already there keep their security,
      // and `path` ends on the last one, which takes the value.
      for (;;) {
        const size_t dot = st.name.find('.', from);
        path += "." + st.name.substr(from, dot - from);
        if (!m->count(path)) (*m)[path].sec = st.sec;
        if (dot == std::string::npos) break;
        from = dot + 1;
      }
      if (st.kind == Step::kCreateNSet) {
        (*m)[path].type = st.type;
        (*m)[path].value = st.value;
      }
      break;
    }
    case Step::kSetValue:
      (*m)[st.key].type = st.type;
      (*m)[st.key].value = st.value;
      break;
    case Step::kDeleteValue:
      (*m)[st.key].type = NOVALUE;
      (*m)[st.key].value.clear();
      break;
    case Step::kSetSecurity:
      (*m)[st.key].sec = st.sec;
      break;
    case Step::kDelete:
      // The whole subtree goes, matching the recursive delete that run_step asks for.
      for (auto it = m->begin(); it != m->end();)
        it = it->first == st.key || under(it->first, st.key) ? m->erase(it) : std::next(it);
      break;
    case Step::kMove: {
      const std::string src = st.key.substr(0, st.key.find('\n'));
      const std::string to = st.key.substr(st.key.find('\n') + 1) + "." + st.name;
      // Renamed entries wait here until the loop is over, so that it cannot meet them again.
      // Moving SYSTEM.c1 to DATABASE.c2 turns SYSTEM.c1.c5 into DATABASE.c2.c5, since only the
      // part behind the source name is kept.
      Model moved;
      for (auto it = m->begin(); it != m->end();) {
        if (it->first == src || under(it->first, src)) {
          moved[to + it->first.substr(src.size())] = it->second;
          it = m->erase(it);
        } else {
          ++it;
        }
      }
      // insert leaves existing entries alone, so this relies on the target name being free, as
      // next_step ensures.
      m->insert(moved.begin(), moved.end());
      break;
    }
    case Step::kBatch:
      for (const Step &sub : st.batch) apply_step(sub, m);
      break;
  }
}

// Returns the code of the first thing that fails; if a key does not open, the call itself is not
// made.
u32 run_step(RegStore &s, const Step &st) {
  prop_key *made = nullptr;
  u32 disp = 0, rc = 0;
  switch (st.kind) {
    case Step::kCreate: {
      KeyRef p(s, st.key.c_str());
      rc = p.rc ? p.rc : prop_create_key(s.ctx, p.key, st.name.c_str(), st.sec, &made, &disp);
      break;
    }
    case Step::kCreateNSet: {
      KeyRef p(s, st.key.c_str());
      rc = p.rc ? p.rc
                : prop_create_n_set_key(s.ctx, p.key, st.name.c_str(), st.sec, &made, &disp,
                                        st.type, st.value.data(), u32(st.value.size()));
      break;
    }
    case Step::kSetValue: {
      KeyRef k(s, st.key.c_str());
      rc = k.rc ? k.rc
                : prop_set_value(s.ctx, k.key, st.type, st.value.data(), u32(st.value.size()));
      break;
    }
    case Step::kDeleteValue: {
      KeyRef k(s, st.key.c_str());
      rc = k.rc ? k.rc : prop_delete_value(s.ctx, k.key);
      break;
    }
    case Step::kSetSecurity: {
      KeyRef k(s, st.key.c_str());
      sec_attr sec = st.sec;
      rc = k.rc ? k.rc : prop_set_security(s.ctx, k.key, &sec);
      break;
    }
    case Step::kDelete: {
      KeyRef k(s, st.key.c_str());
      rc = k.rc ? k.rc : prop_delete_key(s.ctx, k.key, 1);
      break;
    }
    case Step::kMove: {
      const std::string src = st.key.substr(0, st.key.find('\n'));
      const std::string parent = st.key.substr(st.key.find('\n') + 1);
      KeyRef a(s, src.c_str()), p(s, parent.c_str());
      rc = a.rc   ? a.rc
           : p.rc ? p.rc
                  : prop_move_key(s.ctx, a.key, p.key, st.name.c_str(), nullptr, &made, 0);
      break;
    }
    case Step::kBatch: {
      Batch b;
      // Holds the keys open until the batch has run, since the records carry bare handles.
      std::vector<std::unique_ptr<KeyRef>> keys;
      for (const Step &sub : st.batch) {
        keys.push_back(std::make_unique<KeyRef>(s, sub.key.c_str()));
        if (keys.back()->rc != 0) return keys.back()->rc;
        // Indexed by the step's kind, so the order must follow the values of the kinds. Moves and
        // nested batches have no entry and must not occur in a batch.
        static const u32 codes[] = {PROPR_BATCH_CREATE_KEY,   PROPR_BATCH_CREATE_N_SET,
                                    PROPR_BATCH_SET_VALUE,    PROPR_BATCH_DELETE_VALUE,
                                    PROPR_BATCH_SET_SECURITY, PROPR_BATCH_DELETE_KEY_RECURSIVE};
        prop_batch_op &op = b.add(codes[sub.kind], keys.back()->key);
        std::snprintf(op.name, sizeof op.name, "%s", sub.name.c_str());
        op.security = sub.sec;
        op.data_type = sub.type;
        op.size = u32(sub.value.size());
        if (!sub.value.empty()) std::memcpy(op.value, sub.value.data(), sub.value.size());
      }
      rc = b.execute(s.ctx);
      b.close_results(s.ctx);
      break;
    }
  }
  if (made != nullptr) prop_close(s.ctx, made);
  return rc;
}

}  // namespace krgtest
