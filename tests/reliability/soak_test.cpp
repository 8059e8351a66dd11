// Random calls from a seeded generator in a child process that dies at a
// random point (SIGKILL, an injected crash or a torn write); each time the
// store is opened, recovered, checked and compared with the model before
// and after the interrupted call.  KRG_SOAK_SECONDS sets each run's length,
// KRG_SOAK_SEED replays a run.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "model.h"

namespace krgtest {
namespace {

u64 env_number(const char *name, u64 fallback) {
  const char *v = getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

constexpr u32 kStepsPerRound = 40;

// The child: runs the round's steps on the store, writing the count done
// after each one to `fd`; exits 5 when a call fails.
[[noreturn]] void child(RegStore &s, Model m, u64 seed, int fd, int action, unsigned nth) {
  if (s.init() != 0) _exit(3);
  std::mt19937_64 rng(seed);
  krg_fault_reset();
  if (action != KRG_FAULT_NONE) krg_fault_add("WriteFile", nth, action, 0, nullptr);
  for (u32 i = 0; i < kStepsPerRound; ++i) {
    const Step st = next_step(rng, m);
    if (const u32 rc = run_step(s, st)) {
      std::fprintf(stderr, "step %u (kind %d on %s) failed with %u\n", i, int(st.kind),
                   st.key.c_str(), rc);
      _exit(5);
    }
    apply_step(st, &m);
    const u32 done = i + 1;
    (void)!write(fd, &done, sizeof done);
  }
  _exit(0);
}

class CrashSoak : public ::testing::TestWithParam<int> {};

TEST_P(CrashSoak, EveryCrashLeavesTheModelBeforeOrAfter) {
  const int mode = GetParam();  // KRG_FAULT_NONE: SIGKILL
  const u64 seed = env_number("KRG_SOAK_SEED", u64(std::random_device{}()) << 16 | u64(mode));
  const auto budget = std::chrono::seconds(env_number("KRG_SOAK_SECONDS", 40));
  std::printf("[soak] KRG_SOAK_SEED=%llu\n", (unsigned long long)seed);
  RecordProperty("seed", std::to_string(seed));

  RegStore s(1 + u32(seed % 3));
  s.fresh();
  ASSERT_EQ(s.terminate(), 0u);
  Model model = fresh_model(s.sec);
  std::mt19937_64 plan(seed);
  u64 ops = 0, crashes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (u32 round = 0; std::chrono::steady_clock::now() - start < budget; ++round) {
    SCOPED_TRACE("KRG_SOAK_SEED=" + std::to_string(seed) + " round " + std::to_string(round));
    const u64 round_seed = plan();
    const unsigned nth = 1 + unsigned(plan() % 600);
    const unsigned kill_after = unsigned(plan() % kStepsPerRound);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      child(s, model, round_seed, fds[1], mode, nth);
    }
    close(fds[1]);
    u32 done = 0, got = 0;
    while (read(fds[0], &got, sizeof got) == sizeof got) {
      done = got;
      if (mode == KRG_FAULT_NONE && done == kill_after) {
        usleep(unsigned(plan() % 3000));
        kill(pid, SIGKILL);
      }
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0 &&
                 WEXITSTATUS(status) != KRG_FAULT_EXIT_CRASH &&
                 WEXITSTATUS(status) != KRG_FAULT_EXIT_TORN)
        << "child exited with " << WEXITSTATUS(status);
    const bool died = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    crashes += died;

    // The model after the steps done and after the one interrupted.
    std::mt19937_64 rng(round_seed);
    Model before = model;
    for (u32 i = 0; i < done; ++i) apply_step(next_step(rng, before), &before);
    Model after = before;
    if (done < kStepsPerRound) apply_step(next_step(rng, after), &after);

    ASSERT_EQ(s.init(), 0u);
    ASSERT_EQ(prop_recover(s.ctx), 0u);
    ASSERT_EQ(check_store(s.ctx), "");
    const std::string d_before = diff(s, before);
    if (d_before.empty()) {
      model = std::move(before);
    } else {
      const std::string d_after = died ? diff(s, after) : d_before;
      ASSERT_EQ(d_after, "") << "neither before nor after step " << done << "; from before:\n"
                             << d_before;
      model = std::move(after);
      ++done;
    }
    ops += done;
    ASSERT_EQ(s.terminate(), 0u);
  }
  std::printf("[soak] mode %d: %llu operations, %llu crashes survived\n", mode,
              (unsigned long long)ops, (unsigned long long)crashes);
  RecordProperty("operations", int(ops));
  RecordProperty("crashes", int(crashes));
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashSoak,
                         ::testing::Values(int(KRG_FAULT_NONE), int(KRG_FAULT_CRASH),
                                           int(KRG_FAULT_TORN)),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return i.param == KRG_FAULT_NONE    ? std::string("SigKill")
                                  : i.param == KRG_FAULT_CRASH ? std::string("InjectedCrash")
                                                               : std::string("TornWrite");
                         });

}  // namespace
}  // namespace krgtest
