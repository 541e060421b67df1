#pragma once
// Registries of the long-lived objects the host addresses by identifier.
//
// A registry maps identifier texts (NewID) to objects it owns. Entries are
// added under a fresh identifier and never removed or replaced, so a
// pointer from Get stays valid until the process ends. Lookups use the text
// exactly as passed (no trimming, case kept). Registries are package state
// used only under the export lock, so they carry no lock of their own.
//
// A registry of a new kind is a function-local static that is never
// destroyed (calls of other threads may still use it while the process
// exits):
//   Registry<Widget>& Widgets() {
//     static pelorin::utils::NoDestructor<Registry<Widget>> r("Widget");
//     return *r;
//   }
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "pelorin/config.hpp"
#include "pelorin/utils/clip.hpp"
#include "pelorin/utils/errors.hpp"

namespace internal::python::cryptoso {

// What the operator registry calls its objects in the lookup failure
// ("CkksOperator with id ... does not exist"); the 32-bit library names the
// operator differently.
inline constexpr std::string_view kOperatorKind = pelorin::kLinux386 ? "HEFloatOperator" : "CkksOperator";

template <class T>
class Registry {
 public:
  // kind names the objects in the lookup failure "<kind> with id <id> does not exist".
  explicit Registry(std::string kind) : kind_(std::move(kind)) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Files value under id. An id already in use is refused (the entry there stays).
  pelorin::utils::Error Insert(const std::string& id, T value) {
    return Insert(id, std::make_unique<T>(std::move(value)));
  }
  // The same for an object its maker handed out on the heap (never null).
  pelorin::utils::Error Insert(const std::string& id, std::unique_ptr<T> value) {
    if (value == nullptr) pelorin::utils::Panicf("{} registry: a null object filed under {}", kind_, id);
    auto [it, inserted] = entries_.try_emplace(id, nullptr);
    if (!inserted) return pelorin::utils::Errorf("{} with id {} already exists", kind_, id);
    it->second = std::move(value);
    return {};
  }

  // The object filed under id, or "<kind> with id <id> does not exist".
  pelorin::utils::Result<T*> Get(std::string_view id) const {
    auto it = entries_.find(std::string(id));
    if (it == entries_.end() || it->second == nullptr) {
      return pelorin::utils::Errorf("{} with id {} does not exist", kind_, pelorin::utils::ClipValue(id));
    }
    return it->second.get();
  }

  // Drops the entry under id (a no-op for an unknown id). The exports never
  // call it: it lets fuzz targets and tests that make many objects keep the
  // process flat.
  void Erase(std::string_view id) { entries_.erase(std::string(id)); }

  size_t Size() const noexcept { return entries_.size(); }
  const std::string& Kind() const noexcept { return kind_; }

 private:
  std::string kind_;
  std::unordered_map<std::string, std::unique_ptr<T>> entries_;
};

}  // namespace internal::python::cryptoso
