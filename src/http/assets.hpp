#pragma once

#include <string_view>
#include <vector>

namespace http {

// A file of the documentation page, embedded into the binary at build time.
struct Asset {
  std::string_view name;
  std::string_view data;
};

const std::vector<Asset>& Assets();

}  // namespace http
