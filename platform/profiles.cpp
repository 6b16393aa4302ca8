#include "platform/board.h"

namespace vb {

namespace {
const std::vector<Profile>& profiles() {
  static const std::vector<Profile> list = [] {
    std::vector<Profile> v;
    Profile p;
    p.name = "default";  // 40 MHz, line chip, three OX16C950 UARTs (COM3-COM5)
    v.push_back(p);
    Profile p8 = p;
    p8.name = "8port";  // six UARTs: COM3-COM8
    p8.uarts = {"16950", "16950", "16950", "16950", "16950", "16950"};
    v.push_back(p8);
    Profile p80 = p;
    p80.name = "80mhz";
    p80.cpu_mhz = 80;
    v.push_back(p80);
    Profile p20 = p;
    p20.name = "20mhz";
    p20.cpu_mhz = 20;
    p20.module_type = 0x10;
    v.push_back(p20);
    Profile p2 = p;
    p2.name = "2port";  // no external UARTs, no line chip
    p2.uarts = {"", "", "", "", "", ""};
    p2.line_chip = false;
    v.push_back(p2);
    Profile p550 = p;
    p550.name = "16550";
    p550.uarts = {"16550", "16550", "16550", "", "", ""};
    v.push_back(p550);
    Profile p850 = p;
    p850.name = "16850";
    p850.uarts = {"16850", "16850", "16850", "", "", ""};
    v.push_back(p850);
    Profile p256 = p;
    p256.name = "256k";  // a 256 KiB flash from 0xC0000: one flash disk of three units
    p256.flash_kib = 256;
    v.push_back(p256);
    return v;
  }();
  return list;
}
}  // namespace

const Profile* find_profile(const std::string& name) {
  for (auto& p : profiles())
    if (p.name == name) return &p;
  return nullptr;
}

std::vector<std::string> profile_names() {
  std::vector<std::string> names;
  for (auto& p : profiles()) names.push_back(p.name);
  return names;
}

}  // namespace vb
