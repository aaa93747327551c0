// The test guest's remote-control side: it decodes the host's screen records
// into a frame and takes the commands that drive a remote-control session.
//   RCINIT <os> <build> <digits> <flmx> <buffer>  init record announcing the
//                         largest record the guest takes (its buffer)
//   SCREEN [<quality> <flag>]  decode screen records from now on (with the
//                         host's grab settings; JPEG tiles of that quality,
//                         the flag as the host's second encoder option); the
//                         idle passes' empty records are not reported
//   FRAME <path>          writes the decoded frame as top-down rows of
//                         blue, green, red, 0 and reports
//                         "FRAME <width> <height> <bpp> <tiles> <broken>"
//   FRAMESUM              reports "FRAMESUM <sum>", the 64-bit FNV-1a of
//                         the same bytes in hex, without writing them out
// Screen records are not reported as RECV lines; "SCREEN <bytes>" reports
// each one's size.
#pragma once

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "guest_records.hpp"
#include "screen/grab_settings.hpp"
#include "screen_driver.hpp"

namespace rcguest {

class RemoteControl {
 public:
  using Say = std::function<void(const std::string&)>;
  using Send = std::function<void(const std::vector<unsigned char>&)>;

  // A record from the host; true when it was a screen record (taken here).
  bool Take(const unsigned char* d, unsigned n, const Say& say) {
    std::lock_guard<std::mutex> g(m_);
    if (!driver_ || n == 0) return false;
    if (n == 1 && d[0] == 0) return true;  // an idle pass sent nothing
    if (!IsScreenCode(d[0])) return false;
    // The transport appends one zero byte to every record.
    const unsigned length = d[n - 1] == 0 ? n - 1 : n;
    driver_->Feed(d, length);
    say("SCREEN " + std::to_string(length));
    return true;
  }

  // A command line; true when it was one of these commands.
  bool Command(const std::string& cmd, std::istringstream& in, const Say& say, const Send& send) {
    if (cmd == "RCINIT") {
      unsigned os = 2, build = 0, buffer = 1024;
      std::string digits, flmx;
      in >> os >> build >> digits >> flmx >> buffer;
      std::vector<unsigned char> r = guest::InitRecord(
          static_cast<std::uint8_t>(os), build, digits.c_str(),
          static_cast<std::uint32_t>(std::stoul(flmx, nullptr, 0)));
      guest::Put16(r, 2, static_cast<std::uint16_t>(buffer));
      send(r);
      return true;
    }
    if (cmd == "SCREEN") {
      unsigned quality = 0, flag = 0;
      in >> quality >> flag;
      guest::ScreenSettings settings;
      settings.jpeg_quality = static_cast<std::uint8_t>(quality);
      settings.jpeg_bottom_up_bgr = flag != 0;
      settings.enhanced = screen::kGrabEnhancedDib;
      settings.cache_budget = screen::kGrabCacheBudget;
      settings.strict = screen::kGrabStrict;
      std::lock_guard<std::mutex> g(m_);
      driver_ = std::make_unique<guest::ScreenStreamDriver>(settings);
      return true;
    }
    if (cmd == "FRAME") {
      std::string path;
      in >> path;
      std::lock_guard<std::mutex> g(m_);
      if (!driver_) {
        say("FRAME none");
        return true;
      }
      const guest::ScreenFrame& f = driver_->Frame();
      const std::vector<std::uint8_t> bgrx = f.ToBgrx();
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bgrx.data()), static_cast<std::streamsize>(bgrx.size()));
      say("FRAME " + std::to_string(f.width) + " " + std::to_string(f.height) + " " +
          std::to_string(f.bpp) + " " + std::to_string(driver_->TilesDrawn()) + " " +
          (driver_->Broken() ? "1" : "0"));
      return true;
    }
    if (cmd == "FRAMESUM") {
      std::lock_guard<std::mutex> g(m_);
      if (!driver_) {
        say("FRAMESUM none");
        return true;
      }
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx",
                    static_cast<unsigned long long>(Fnv1a(driver_->Frame().ToBgrx())));
      say(std::string("FRAMESUM ") + hex);
      return true;
    }
    return false;
  }

  static std::uint64_t Fnv1a(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
  }

 private:
  static bool IsScreenCode(unsigned char c) {
    return (c >= 0x13 && c <= 0x17) || c == 0x21 || (c >= 0x41 && c <= 0x45);
  }
  std::mutex m_;
  std::unique_ptr<guest::ScreenStreamDriver> driver_;
};

}  // namespace rcguest
