/*
 * Copies the argument and environment strings into the object and then collects pointers to them,
 * which gives exec the mutable, null-terminated arrays it expects.
 */
#include "vl/testing/exec.hpp"

#include <string_view>

extern char** environ;

namespace vl::test {

ExecImage::ExecImage(std::vector<std::string> argv,
                     const std::map<std::string, std::optional<std::string>>& changes)
    : args_text_(std::move(argv)) {
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!changes.contains(std::string(entry.substr(0, entry.find('=')))))
      env_text_.emplace_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) env_text_.push_back(name + "=" + *value);
  // Pointers are taken only after both text vectors are complete: a later push_back could
  // reallocate them and leave these pointers dangling.
  for (auto& a : args_text_) args_.push_back(a.data());
  args_.push_back(nullptr);
  for (auto& e : env_text_) env_.push_back(e.data());
  env_.push_back(nullptr);
}

}  // namespace vl::test
