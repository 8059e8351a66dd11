// One client message of a session: its begin, a prepare or an execute, each checked before it is
// believed; a message that is not whole ends the session.
#include "vmd_int.h"

namespace vmd {

namespace {

dalwire::Reply refusal(u32 code, const std::string &what) {
  dalwire::Reply r;
  r.status = -1;
  r.code = code;
  r.text = error_text(code, what);
  return r;
}

}  // namespace

bool answer(State &st, Session &se, bool same_user, const std::string &body, dalwire::Reply *r) {
  dalwire::Reader in(body);
  const u8 kind = in.u8v();
  if (kind == 'S') {
    const std::string user = in.str(), password = in.str();
    if (!in.ok()) return false;
    if (!same_user || !user.empty() || !password.empty())
      *r = refusal(1017, "invalid username/password; logon denied");
    else
      se.begun = true;
  } else if (!se.begun) {
    *r = refusal(1012, "not logged on");
  } else if (kind == 'P') {
    const std::string text = in.str();
    r->stmt = statement_id(text);
    if (!in.ok() || r->stmt == 0)
      *r = refusal(6550, "statement not known: " + text);
    else
      st.counts["prepare"]++;
  } else if (kind == 'E') {
    const u32 id = in.u32v();
    in.u32v();  // iterations
    std::vector<dalwire::Bind> binds(in.u16v());
    for (dalwire::Bind &b : binds) {
      b.name = in.str();
      b.type = in.u16v();
      const u32 size = in.u32v();
      b.value = in.str();
      if (b.value.size() != size) in.fail();
    }
    if (!in.ok()) return false;
    *r = execute(st, se, id, binds);
  } else {
    return false;
  }
  return true;
}

}  // namespace vmd
