// A model of a store's keys (value and security of each), the check of a
// store against it, and a seeded generator of mutating calls that applies
// each call to the model and runs it on a store.
#ifndef TESTS_RELIABILITY_MODEL_H
#define TESTS_RELIABILITY_MODEL_H

#include <map>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

namespace krgtest {

struct ModelKey {
  u32 type = NOVALUE;
  std::vector<u8> value;
  sec_attr sec{};
};
using Model = std::map<std::string, ModelKey>;

// The model of a freshly formatted store: the first keys with `sec`.
Model fresh_model(const sec_attr &sec);
// "" when the store holds exactly the model's keys, values and security;
// else the first differences.
std::string diff(RegStore &s, const Model &m);

// One random call, chosen from the model's keys.
struct Step {
  enum Kind { kCreate, kCreateNSet, kSetValue, kDeleteValue, kSetSecurity, kDelete, kMove, kBatch };
  Kind kind;
  std::string key, name;  // target key; new component(s) for create or move
  u32 type = 0;
  std::vector<u8> value;
  sec_attr sec{};
  std::vector<Step> batch;  // the operations of a batch
};
Step next_step(std::mt19937_64 &rng, const Model &m);
void apply_step(const Step &st, Model *m);
// Runs the step on the open store; 0 on success.
u32 run_step(RegStore &s, const Step &st);

}  // namespace krgtest

#endif  // TESTS_RELIABILITY_MODEL_H
