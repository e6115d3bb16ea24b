/*
 * Turns the counters of a run into text: the status line, event lines, the summary and one JSON
 * object. RateMeter is the only part with state; it keeps a short history of running totals from
 * which the rates are derived. The formatters only build strings and leave the printing to their
 * caller. Event text passes through RedactAddress and PrintableText, while strings for JSON are
 * escaped by JsonString.
 */
#include "Report.h"

#include <cstdio>

#include "log/PeerText.h"
#include "session/Redact.h"
#include "session/TqEvents.h"

namespace tqplay {
namespace {

constexpr auto kRateWindow = std::chrono::seconds(1);

std::string Fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// REFERENCE_TIME counts units of 100 ns, so 99670000 gives "9.967".
std::string Seconds(REFERENCE_TIME t) { return Fixed(static_cast<double>(t) / 1e7, 3); }

// Seven decimals keep each 100 ns unit, where the summary rounds to milliseconds.
std::string JsonSeconds(bool has, REFERENCE_TIME t) {
  return has ? Fixed(static_cast<double>(t) / 1e7, 7) : "null";
}

std::string Size(uint64_t bytes) {
  if (bytes >= 1000000) return Fixed(static_cast<double>(bytes) / 1e6, 1) + " MB";
  if (bytes >= 1000) return Fixed(static_cast<double>(bytes) / 1e3, 1) + " kB";
  return std::to_string(bytes) + " B";
}

}  // namespace

// Takes running totals, not increments. With points at 0, 0.4 and 1.0 s, adding 1.5 s drops the
// one at 0, since 0.4 is already 1.1 s old; the rate then spans 0.4 to 1.5 s. Two points are kept
// however old they are, so calls that come seldom still give a rate.
void RateMeter::Add(Clock::time_point now, uint64_t frames, uint64_t bytes) {
  points_.push_back({now, frames, bytes});
  // Keep the newest point at least a window old, and nothing older.
  while (points_.size() > 2 && now - points_[1].at >= kRateWindow) points_.pop_front();
}

double RateMeter::FramesPerSecond() const {
  if (points_.size() < 2) return 0;
  const double dt = std::chrono::duration<double>(points_.back().at - points_.front().at).count();
  // Two points at the same instant give 0 instead of a division by zero. The totals are unsigned,
  // so they must not decrease between calls.
  return dt > 0 ? static_cast<double>(points_.back().frames - points_.front().frames) / dt : 0;
}

double RateMeter::KilobitsPerSecond() const {
  if (points_.size() < 2) return 0;
  const double dt = std::chrono::duration<double>(points_.back().at - points_.front().at).count();
  // 187250 bytes in one second are 1498 kbit/s, with 1000 bits to the kilobit.
  return dt > 0 ? static_cast<double>(points_.back().bytes - points_.front().bytes) * 8 / 1000 / dt : 0;
}

std::string FormatStatusLine(const std::vector<PinStatus>& pins) {
  std::string line;
  for (const PinStatus& pin : pins) {
    if (!line.empty()) line += " | ";
    line += pin.name + " " + std::to_string(pin.frames) + " fr " + Fixed(pin.fps, 1) + " fps " +
            Fixed(pin.kbps, 0) + " kbit/s " + std::to_string(pin.discontinuities) + " disc";
    if (pin.sizeLimited) line += " size limit";
  }
  return line;
}

std::string FormatSummaryLine(const PinStats& pin) {
  std::string line = pin.name + ": " + std::to_string(pin.frames) + (pin.frames == 1 ? " frame, " : " frames, ") +
                     Size(pin.bytes) + ", " + std::to_string(pin.discontinuities) +
                     (pin.discontinuities == 1 ? " discontinuity" : " discontinuities");
  if (pin.hasTimes) line += ", " + Seconds(pin.firstTime) + " s to " + Seconds(pin.lastTime) + " s";
  // The file is named only when bytes were counted; FormatJson gives null in the same case.
  if (pin.bytes > 0) line += " -> " + pin.file;
  if (pin.sizeLimited) line += " (stopped at --max-size " + std::to_string(pin.maxBytes) + " bytes)";
  if (!pin.error.empty()) line += " (" + pin.error + ")";
  return line;
}

std::string PrintableText(std::string_view text) {
  std::string out = CleanPeerText(text, " ");
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string FormatEventLine(int32_t code, std::string_view text) {
  char head[32];
  // The cast prints a negative code as its eight hex digits: -2147220988 becomes 0x80040204.
  std::snprintf(head, sizeof head, "event 0x%08X", static_cast<uint32_t>(code));
  // Redaction sees the text before its controls are replaced. The fallbacks below test the cleaned
  // text, so one that held nothing but blanks gets them too.
  std::string shown = PrintableText(RedactAddress(text));
  // The informational events come without a text.
  if (shown.empty() && code == kEventCredentialsChanged) shown = "(the credentials entered were accepted)";
  if (shown.empty() && (code == kEventPixelAspectRatio || code == kEventPixelAspectRatio2)) {
    shown = "(the pixel aspect ratio of the video is known)";
  }
  return shown.empty() ? std::string(head) : std::string(head) + ": " + shown;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      // Peer text may be any bytes, and JSON must be UTF-8; a C1 or bidirectional control would
      // act wherever a reader shows the string.
      const TextUnit unit = NextTextUnit(text, i);
      if (unit.control) {
        out += "\\ufffd";
      } else {
        // A valid character of several bytes is copied whole, not escaped.
        out.append(text.substr(i, unit.length));
      }
      // The loop adds the last step itself: a unit of three bytes moves i by 2 here and by 1
      // there.
      i += unit.length - 1;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Strings go through JsonString, which escapes line breaks, so the object stays on one line.
std::string FormatJson(const Report& report) {
  std::string out = "{\"pins\":[";
  bool first = true;
  for (const PinStats& pin : report.pins) {
    if (!first) out += ",";
    first = false;
    out += "{\"name\":" + JsonString(pin.name) + ",\"file\":" + (pin.bytes > 0 ? JsonString(pin.file) : "null") +
           ",\"type\":" + JsonString(pin.type) + ",\"frames\":" + std::to_string(pin.frames) +
           ",\"bytes\":" + std::to_string(pin.bytes) + ",\"discontinuities\":" + std::to_string(pin.discontinuities) +
           ",\"first_time\":" + JsonSeconds(pin.hasTimes, pin.firstTime) +
           ",\"last_time\":" + JsonSeconds(pin.hasTimes, pin.lastTime) + ",\"ended\":" + (pin.ended ? "true" : "false") +
           ",\"size_limited\":" + (pin.sizeLimited ? "true" : "false") + "}";
  }
  out += "],\"elapsed\":" + Fixed(report.elapsedSeconds, 3) +
         ",\"end\":" + (report.end.empty() ? "null" : JsonString(report.end)) + ",\"exit_code\":" + std::to_string(report.exitCode) +
         ",\"error\":" + (report.error.empty() ? "null" : JsonString(report.error)) + "}";
  return out;
}

}  // namespace tqplay
