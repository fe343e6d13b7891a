// The command table: every command a page can call, how it runs, and its argument keys.
//
// An entry ties a name to a typed function and the JSON keys of its parameters, in parameter
// order. The parameter types come from the function itself; std::optional<T> marks an optional
// argument:
//
//   CommandResult remove_mapping(const CommandContext& ctx, std::string id);
//   ...
//   command<&remove_mapping>("remove_mapping", Mode::kTask, "id"),
//
// `Entry::run` decodes the arguments one by one in that order (args.h), stops at the first
// failure, and only then calls the function. A command not written yet is bound to
// `not_implemented<Params...>`, which decodes the same arguments and answers "not implemented
// yet"; replacing it is a one-line change in app/bridge/command_table.cpp.
//
// Thread safety: the table is immutable; `run` may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/commands/args.h"
#include "app/commands/context.h"

namespace app::commands {

// Inline commands run on the thread that delivered the call (the main thread) before the
// dispatcher returns; task commands run on the shared worker pool.
enum class Mode { kInline, kTask };

inline constexpr std::size_t kMaxArgs = 8;

struct Entry {
  std::string_view name;
  Mode mode = Mode::kTask;
  std::array<std::string_view, kMaxArgs> keys{};
  std::size_t key_count = 0;
  CommandResult (*run)(const Entry& self, const CommandContext& ctx, const Args& args) = nullptr;
};

// The placeholder of a command whose body is not written yet.
template <class... Params>
CommandResult not_implemented(const CommandContext&, Params...) {
  return std::unexpected(std::string("not implemented yet"));
}

namespace detail {

template <class F>
struct Params;
template <class... Ps>
struct Params<CommandResult (*)(const CommandContext&, Ps...)> {
  using Tuple = std::tuple<std::decay_t<Ps>...>;
  static constexpr std::size_t kCount = sizeof...(Ps);
};

template <auto Fn>
CommandResult run_entry(const Entry& self, const CommandContext& ctx, const Args& args) {
  using P = Params<decltype(Fn)>;
  typename P::Tuple values{};
  std::string error;
  bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (decode_arg(args, self.name, self.keys[I], std::get<I>(values), error) && ...);
  }
  (std::make_index_sequence<P::kCount>{});
  if (!ok) return std::unexpected(std::move(error));
  return std::apply([&](auto&&... v) { return Fn(ctx, std::move(v)...); }, std::move(values));
}

}  // namespace detail

// One table entry; the number of keys must match the function's parameters after the context.
template <auto Fn, class... Keys>
constexpr Entry command(std::string_view name, Mode mode, Keys... keys) {
  static_assert(detail::Params<decltype(Fn)>::kCount == sizeof...(Keys),
                "one argument key per parameter");
  static_assert(sizeof...(Keys) <= kMaxArgs);
  return Entry{name, mode, {std::string_view(keys)...}, sizeof...(Keys), &detail::run_entry<Fn>};
}

// The entry named exactly `name` (case-sensitive, whole string); null when there is none.
const Entry* find_command(std::span<const Entry> table, std::string_view name);

}  // namespace app::commands
