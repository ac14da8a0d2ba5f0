#pragma once

#include <string>
#include <vector>

#include "model/base.hpp"

namespace model_test {

// Records the counting queries of the deletion guards and answers with a fixed result.
class FakeHookDB : public model::HookDB {
 public:
  util::Result<std::int64_t> answer = 0;
  std::vector<std::string> sql;
  std::vector<std::vector<std::string>> args;

  util::Result<std::int64_t> QueryCount(std::string_view statement,
                                        std::initializer_list<std::string_view> bound) override {
    sql.emplace_back(statement);
    args.emplace_back(bound.begin(), bound.end());
    return answer;
  }
};

}  // namespace model_test
