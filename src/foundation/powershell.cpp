#include "foundation/powershell.hpp"

#include <array>
#include <chrono>
#include <set>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/storage_query.hpp"
#include "platform/text.hpp"

namespace kavro::foundation {

using nlohmann::json;

platform::ChildCommand build_powershell_command(std::string_view script) {
  platform::ChildCommand c;
  c.program = platform::storage_facts_program_path();
  c.args = platform::storage_query_leading_args();
  c.args.emplace_back(script);
  c.pipe_stdout = true;
  c.pipe_stderr = true;
  return c;
}

void run_child_output_thread(platform::ChildProcess child, Sender<ChildMessage> sender) {
  auto captured = platform::read_both_to_end(child.stdout_pipe(), child.stderr_pipe());
  if (!captured) return;  // the caller sees the sender gone
  auto code = child.wait();
  if (!code) {
    sender.send(tl::unexpected(code.error()));
    return;
  }
  sender.send(ChildOutcome{std::move(captured->out), std::move(captured->err), *code});
}

std::optional<QueryCapture> run_powershell_capture(std::string_view script,
                                                   std::uint64_t deadline_seconds) {
  return run_query_command(build_powershell_command(script), deadline_seconds);
}

std::optional<QueryCapture> run_query_command(const platform::ChildCommand& command,
                                              std::uint64_t deadline_seconds) {
  auto child = platform::ChildProcess::spawn(command);
  if (!child) return std::nullopt;
  auto [tx, rx] = make_channel<ChildMessage>();
  try {
    std::thread(run_child_output_thread, std::move(*child), std::move(tx)).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // Whole seconds, capped so that the wait's clock arithmetic cannot overflow.
  auto limit = std::chrono::seconds(std::min<std::uint64_t>(deadline_seconds, 1u << 30));
  auto got = rx.recv_for(limit);
  if (got.status != RecvStatus::Value || !*got.value) return std::nullopt;
  const ChildOutcome& outcome = **got.value;
  return QueryCapture{outcome.exit_code,
                      std::string(platform::trim(platform::utf8_lossy(outcome.out)))};
}

std::optional<std::string> run_powershell_query(std::string_view script,
                                                std::uint64_t deadline_seconds) {
  auto capture = run_powershell_capture(script, deadline_seconds);
  if (!capture || capture->exit_code != 0) return std::nullopt;
  return std::move(capture->text);
}

// ---- records -----------------------------------------------------------------------------

namespace {

struct ParseFailure {};

template <class R>
struct Field {
  const char* name;
  std::variant<std::optional<std::string> R::*, std::optional<std::uint64_t> R::*,
               std::optional<bool> R::*>
      member;
};

template <class R>
struct Layout;

template <>
struct Layout<PsVolume> {
  static constexpr std::array<Field<PsVolume>, 5> fields{{
      {"DriveLetter", &PsVolume::DriveLetter},
      {"FileSystemLabel", &PsVolume::FileSystemLabel},
      {"FileSystem", &PsVolume::FileSystem},
      {"Size", &PsVolume::Size},
      {"DriveType", &PsVolume::DriveType},
  }};
};

template <>
struct Layout<PsDisk> {
  static constexpr std::array<Field<PsDisk>, 4> fields{{
      {"DeviceID", &PsDisk::DeviceID},
      {"FriendlyName", &PsDisk::FriendlyName},
      {"Size", &PsDisk::Size},
      {"BusType", &PsDisk::BusType},
  }};
};

template <>
struct Layout<PartInfo> {
  static constexpr std::array<Field<PartInfo>, 5> fields{{
      {"DriveLetter", &PartInfo::DriveLetter},
      {"IsBoot", &PartInfo::IsBoot},
      {"IsSystem", &PartInfo::IsSystem},
      {"DiskNumber", &PartInfo::DiskNumber},
      {"Type", &PartInfo::Type},
  }};
};

template <class R>
void set_field(R& r, const Field<R>& f, const json& v) {
  if (v.is_null()) return;  // null leaves the field absent
  std::visit(
      [&](auto member) {
        using T = typename std::remove_reference_t<decltype(r.*member)>::value_type;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) throw ParseFailure{};
          r.*member = v.get<std::string>();
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          // Only integers written without fraction, exponent or sign.
          if (!v.is_number_unsigned()) throw ParseFailure{};
          r.*member = v.get<std::uint64_t>();
        } else {
          if (!v.is_boolean()) throw ParseFailure{};
          r.*member = v.get<bool>();
        }
      },
      f.member);
}

template <class R>
R read_record(const json& j) {
  R r{};
  const auto& fields = Layout<R>::fields;
  if (j.is_object()) {
    for (const auto& [key, value] : j.items())
      for (const auto& f : fields)
        if (key == f.name) set_field(r, f, value);
    return r;
  }
  if (j.is_array()) {
    if (j.size() != fields.size()) throw ParseFailure{};
    for (std::size_t i = 0; i < fields.size(); ++i) set_field(r, fields[i], j[i]);
    return r;
  }
  throw ParseFailure{};
}

// Strict JSON: only white space after the value, and no key twice in one object.
json parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys.back().insert(parsed.get<std::string>()).second) throw ParseFailure{};
        break;
      default:
        break;
    }
    return true;
  };
  return json::parse(text.begin(), text.end(), cb);
}

template <class R>
std::optional<R> deserialize_one(std::string_view text) {
  try {
    return read_record<R>(parse_strict(platform::utf8_lossy(text)));
  } catch (...) {
    return std::nullopt;
  }
}

template <class R>
std::optional<std::vector<R>> visit_list(std::string_view text) {
  try {
    json j = parse_strict(platform::utf8_lossy(text));
    if (!j.is_array()) return std::nullopt;
    std::vector<R> out;
    for (const auto& e : j) out.push_back(read_record<R>(e));
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<PsVolume> deserialize_ps_volume(std::string_view j) { return deserialize_one<PsVolume>(j); }
std::optional<PsDisk> deserialize_ps_disk(std::string_view j) { return deserialize_one<PsDisk>(j); }
std::optional<PartInfo> deserialize_part_info(std::string_view j) { return deserialize_one<PartInfo>(j); }
std::optional<std::vector<PsVolume>> visit_ps_volume_list(std::string_view j) {
  return visit_list<PsVolume>(j);
}
std::optional<std::vector<PsDisk>> visit_ps_disk_list(std::string_view j) {
  return visit_list<PsDisk>(j);
}
std::optional<std::vector<PartInfo>> visit_part_info_list(std::string_view j) {
  return visit_list<PartInfo>(j);
}

template <class R>
std::vector<R> parse_ps_records(std::string_view text) {
  if (text.empty()) return {};
  if (text[0] == '[') return visit_list<R>(text).value_or(std::vector<R>{});
  auto one = deserialize_one<R>(text);
  if (!one) return {};
  return {std::move(*one)};
}

template std::vector<PsVolume> parse_ps_records<PsVolume>(std::string_view);
template std::vector<PsDisk> parse_ps_records<PsDisk>(std::string_view);
template std::vector<PartInfo> parse_ps_records<PartInfo>(std::string_view);

}  // namespace kavro::foundation
