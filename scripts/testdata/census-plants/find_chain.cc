// Tests of one value for the literals it holds, written with find and npos (npos first, or a member's), rfind at 0, compare
// of a prefix, the literal first and the C library's comparisons: each chain a table.
bool plantedFinds(std::string_view s, std::string_view t, const std::string& w) {
  if (s.find("system") != std::string_view::npos || s.find("getline") != std::string_view::npos) return true;
  if (t.find("(e") == std::string::npos && t.find("(+") == std::string::npos && t.find(":e") == npos) return false;
  return w.rfind("sudo", 0) == 0 || w.rfind("doas", 0) == 0;
}
bool plantedCompares(const char* a) {
  return std::strcmp(a, "rm") == 0 || strcmp(a, "dd") == 0 || !strcasecmp(a, "shred");
}
bool plantedPrefixes(std::string_view p, std::string_view q, const char* r) {
  if (p.compare(0, 4, "/etc") == 0 || p.compare(0, 5, "/boot") == 0) return true;
  if (base::EqualFoldASCII("sudo", q) || base::EqualFoldASCII("doas", q)) return true;
  return std::memcmp(r, "#!", 2) == 0 || memcmp(r, "PK", 2) == 0;
}
bool plantedNposFirst(std::string_view s, const std::string& t) {
  if (std::string::npos != s.find("curl") || npos != s.find("wget")) return true;
  return t.find("mkfs") != t.npos || t.find("fdisk") != t.npos;
}
