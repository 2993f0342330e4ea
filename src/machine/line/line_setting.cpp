// PALVO_COM<n> settings: "fd:<N>", "tty:<device>", "stdio", "modem" or "none", then
// optional ",key=value" items (uart=8250|16450|16550|16550A, modem=none);
// where each COM port's setting comes from; the line a setting stands for.
#include <fcntl.h>

#include <charconv>

#include "machine/line/line.h"
#include "machine/runtime/runtime.h"

namespace machine {
namespace {

// The match is exact and case-sensitive, except that 16550A may also end in a small a. On false
// `kind` is left alone.
bool ParseUart(std::string_view value, UartKind* kind) {
  struct Name {
    std::string_view text;
    UartKind kind;
  };
  static constexpr Name kNames[] = {{"8250", UartKind::k8250},
                                    {"16450", UartKind::k16450},
                                    {"16550", UartKind::k16550},
                                    {"16550A", UartKind::k16550A},
                                    {"16550a", UartKind::k16550A}};
  for (const Name& n : kNames) {
    if (value == n.text) {
      *kind = n.kind;
      return true;
    }
  }
  return false;
}

}  // namespace

// Cuts the text at its first comma: "fd:3,uart=8250" gives the head "fd:3" and the rest
// "uart=8250". Everything is gathered in `result` and copied out at the very end, so a refused
// text leaves `*setting` as it was. `error` may be null.
bool ParseLineSetting(std::string_view text, LineSetting* setting, std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  LineSetting result;
  size_t comma = text.find(',');
  std::string_view head = text.substr(0, comma);
  std::string_view rest = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);

  if (head == "modem" || head == "none" || head == "stdio") {
    result.kind = std::string(head);
  } else if (head.substr(0, 3) == "fd:") {
    std::string_view digits = head.substr(3);
    int fd = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    // from_chars stops quietly at the first character that is no digit, so `end` must have reached
    // the end of the text: "3x" parses as 3 but is refused here. A number too big for an int shows
    // in `ec`, and "-1" parses and is caught by the sign test.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || fd < 0) {
      return fail("\"fd:\" needs a descriptor number, e.g. fd:3");
    }
    result.kind = "fd";
    result.fd = fd;
  } else if (head.substr(0, 4) == "tty:") {
    if (head.size() == 4) return fail("\"tty:\" needs a device, e.g. tty:/dev/ttyS0");
    result.kind = "tty";
    result.device = std::string(head.substr(4));
  } else {
    return fail("unknown line \"" + std::string(head) + "\" (use modem, fd:<N>, tty:<device>, stdio or none)");
  }

  // Takes one item off the front per pass. A trailing comma leaves `rest` empty and is accepted,
  // while an empty item before another comma is refused as not key=value. When uart is given
  // twice, the last one wins.
  while (!rest.empty()) {
    size_t next = rest.find(',');
    std::string_view item = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return fail("\"" + std::string(item) + "\" is not key=value");
    std::string_view key = item.substr(0, eq);
    std::string_view value = item.substr(eq + 1);
    if (key == "uart") {
      if (!ParseUart(value, &result.uart)) {
        return fail("unknown uart \"" + std::string(value) + "\" (use 8250, 16450, 16550 or 16550A)");
      }
    } else if (key == "modem") {
      if (value != "none") return fail("unknown modem \"" + std::string(value) + "\" (use modem=none for a direct cable)");
      result.no_modem = true;
    } else {
      return fail("unknown setting \"" + std::string(key) + "\" (known: uart, modem)");
    }
  }
  if (result.no_modem && result.kind != "fd" && result.kind != "tty")
    return fail("modem=none is for a direct cable on fd:<N> or tty:<device>");
  *setting = result;
  return true;
}

bool ComSettingFromEnvironment(int n, ComSetting* setting, std::string* error) {
  constexpr int kModemPorts = 2;  // COM1 and COM2 have a modem unless set otherwise
  std::string name = "PALVO_COM" + std::to_string(n);
  std::string text = GetEnv(name);
  // Filled in before `source` is built, so messages name the setting in force, such as
  // "PALVO_COM3=none", even when the variable is empty.
  if (text.empty()) text = n <= kModemPorts ? "modem" : "none";
  ComSetting result;
  result.source = name + "=" + text;
  std::string why;
  if (!ParseLineSetting(text, &result.line, &why)) {
    if (error) *error = result.source + ": " + why;
    return false;
  }
  *setting = std::move(result);
  return true;
}

std::unique_ptr<Line> MakeLine(const LineSetting& setting, std::string* error) {
  if (setting.no_modem) {
    LineSetting cable = setting;
    // Clearing the flag ends the recursion: the inner call builds the plain fd or tty line, which
    // the direct line then wraps. If that fails, its `error` and nullptr are passed on.
    cable.no_modem = false;
    std::unique_ptr<Line> line = MakeLine(cable, error);
    return line ? MakeDirectLine(std::move(line)) : nullptr;
  }
  if (setting.kind == "fd") {
    // Checked first because the line takes ownership of the number and closes it when destroyed.
    if (fcntl(setting.fd, F_GETFD) < 0) {
      if (error) *error = "descriptor " + std::to_string(setting.fd) + " is not open";
      return nullptr;
    }
    return MakeFdLine(setting.fd, true);
  }
  if (setting.kind == "stdio") return MakeStdioLine(error);
  if (setting.kind == "tty") return MakeTtyLine(setting.device, error);
  if (setting.kind == "modem") return MakeVirtualModem(GetEnv("PALVO_PHONEBOOK"));
  // "none" ends here with `error` untouched, so nullptr alone does not mean failure.
  return nullptr;
}

}  // namespace machine
