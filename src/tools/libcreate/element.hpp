// The properties and pinout of an open library element: shared by the creation
// tools and by the general tools' edit, so this part includes neither module's
// face.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ctx.hpp"
#include "sexpr.hpp"
#include "util.hpp"

namespace tools::libcreate {

// The pads of a package assigned to the signals of a component.
struct Pinout {
  // {"pad": UUID, "signal": UUID or null} per package pad, in pad order.
  std::vector<util::Json> entries;
  std::vector<std::string> unconnected;  // pad names, in pad order
  std::vector<std::string> unused;       // signal names, in component order
};

// Without `given` every pad takes the signal of its own name (ignoring case);
// with it, only the pads it names ({"<pad name>": "<signal name>" or null})
// get a signal. A `given` that is not an object names nothing.
util::Result<Pinout> pinout(const sexpr::S& component, const sexpr::S& package, const util::Json* given);

// Sets the properties of an open library element of `kind` ("symbol",
// "package", "component", "device"; of any other kind only the properties
// that every element has) from the agent's object: one
// set call after every property was checked, then for a device's "pinout" a
// second one with only the pads it names.
util::Result<void> set_properties(ctx::Ctx& c, const util::Json& editor, std::string_view kind,
                                  const util::Json& properties);

}  // namespace tools::libcreate
