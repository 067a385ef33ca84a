// If-ladders with block bodies over one value, however each rung tests it: each ladder a table,
// one inside another's block too. A ladder whose rungs test other values is none.
int plantedLadder(std::string_view verb, std::string_view path, std::string_view line) {
  int n = 0;
  if (verb == "grant") {
    n = 1;
    if (path.starts_with("/etc")) {
      n += 10;
    } else if (path.starts_with("/boot")) {
      n += 20;
    }
  } else if (verb == "deny" || verb == "refuse") {
    n = 2;
  } else {
    n = 4;
  }
  if (line.find("sudo") != std::string_view::npos) {
    n = 5;
  } else if (line.find("doas") != std::string_view::npos) {
    n = 6;
  }
  if (verb == "x") {
    n = 7;
  } else if (path == "y") {
    n = 8;
  }
  return n;
}
