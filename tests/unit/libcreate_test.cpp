#include <gtest/gtest.h>

#include "sexpr.hpp"
#include "tools/libcreate/libcreate.hpp"

namespace {

using util::Json;

sexpr::S parse(const char* text) {
  auto r = sexpr::parse_one(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : sexpr::S();
}

// "pad=signal" per pad ("-" unconnected), then "| unconnected | unused", or the failure.
std::string mapping(const sexpr::S& component, const sexpr::S& package, const char* given) {
  Json g = given ? Json::parse(given) : Json();
  auto r = tools::libcreate::pinout(component, package, given ? &g : nullptr);
  if (!r) return r.error().message;
  std::string out;
  for (const Json& e : r->entries)
    out += e["pad"].get<std::string>() + "=" + (e["signal"].is_null() ? "-" : e["signal"].get<std::string>()) + " ";
  out += "|";
  for (const auto& p : r->unconnected) out += " " + p;
  out += " |";
  for (const auto& s : r->unused) out += " " + s;
  return out;
}

}  // namespace

TEST(Pinout, AssignsPadsToSignals) {
  sexpr::S comp = parse(
      "(component c (signal s1 (name \"GND\")) (signal s2 (name \"VIN\")) (signal s3 (name \"EN\"))"
      " (signal s4 (name \"a\")) (signal s5 (name \"A\")))");
  // Footprint pads are not package pads.
  sexpr::S pkg = parse(
      "(package p (pad p1 (name \"gnd\")) (pad p2 (name \"VIN\")) (pad p3 (name \"NC\")) (pad p4 (name \"A1\"))"
      " (footprint f (pad p1 (position 0 0))))");
  struct Case {
    const char* given;  // nullptr: no pinout
    const char* want;
  } cases[] = {
      // Same name ignoring case; the rest open, unused signals listed once.
      {nullptr, "p1=s1 p2=s2 p3=- p4=- | NC A1 | EN a A"},
      // A map leaves the pads it does not name open, even with a same-named signal.
      {R"({"A1": "en"})", "p1=- p2=- p3=- p4=s3 | gnd VIN NC | GND VIN a A"},
      {R"({"gnd": "GND", "VIN": null, "NC": "vin"})", "p1=s1 p2=- p3=s2 p4=- | VIN A1 | EN a A"},
      // The exact signal name wins over one differing in case.
      {R"({"A1": "A", "NC": "a"})", "p1=- p2=- p3=s4 p4=s5 | gnd VIN | GND VIN EN"},
      // Not a map: nothing assigned, nothing checked.
      {R"([1, 2])", "p1=- p2=- p3=- p4=- | gnd VIN NC A1 | GND VIN EN a A"},
      {R"("x")", "p1=- p2=- p3=- p4=- | gnd VIN NC A1 | GND VIN EN a A"},
      // Pad names are exact.
      {R"({"a1": "EN"})", "Pinout: the package has no pad 'a1'."},
      {R"({"A1": "OUT"})", "Pinout: unknown signal 'OUT' (signals: GND, VIN, EN, a, A)."},
      {R"({"A1": 5})", "Pinout values must be signal names or null."},
      // Pad order decides which failure comes first; unknown keys come last.
      {R"({"gnd": 5, "VIN": "OUT"})", "Pinout values must be signal names or null."},
      {R"({"gnd": "OUT", "VIN": 5})", "Pinout: unknown signal 'OUT' (signals: GND, VIN, EN, a, A)."},
      {R"({"zz": "GND", "A1": false})", "Pinout values must be signal names or null."},
  };
  for (const Case& k : cases) EXPECT_EQ(mapping(comp, pkg, k.given), k.want) << (k.given ? k.given : "none");

  sexpr::S none = parse("(component c)");
  EXPECT_EQ(mapping(none, pkg, nullptr), "p1=- p2=- p3=- p4=- | gnd VIN NC A1 |");
  EXPECT_EQ(mapping(none, pkg, R"({"gnd": "GND"})"), "Pinout: unknown signal 'GND' (signals: ).");
}
