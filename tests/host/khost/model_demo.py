"""Ready-made workspace libraries and a demo project for tests and demos.

UUIDs of library elements are fixed (derived from their names); the demo
project's own UUIDs are new on every build, so tests read them from the
returned `Demo` record.
"""

from . import model_library as lib
from .model_sexpr import fixed_uuid


class Elements:
    """UUIDs of the seeded workspace elements, by short name."""

    def __init__(self):
        self.__dict__.update(
            base=fixed_uuid("library:Kestrune Base"),
            local=fixed_uuid("library:Local Copies"),
        )


def seed_workspace(ws):
    e = Elements()
    ws.add_library("Kestrune Base", e.base, description="Generic parts")
    ws.add_library("Local Copies", e.local, local=True)

    cat_r = lib.category("component_category", "Resistors")
    cat_ic = lib.category("component_category", "Integrated Circuits")
    cat_chip = lib.category("package_category", "Chip Resistors")
    for kind, c in (("component_category", cat_r), ("component_category", cat_ic), ("package_category", cat_chip)):
        ws.add(kind, c, e.base)

    sym_r = lib.symbol("Resistor", [("1", -5.08, 0, 0), ("2", 5.08, 0, 180)], keywords="resistor")
    sym_op = lib.symbol("Op Amp", [("IN+", -7.62, 2.54, 0), ("IN-", -7.62, -2.54, 0), ("OUT", 7.62, 0, 180),
                                   ("V+", 0, 5.08, 270), ("V-", 0, -5.08, 90)], keywords="opamp,amplifier")
    sym_frame = lib.symbol("A4 Frame", [])
    sym_gnd = lib.symbol("GND", [("GND", 0, 2.54, 270)])
    sym_conn = lib.symbol("Connector 1", [("1", -5.08, 0, 0)])
    sym_probe = lib.symbol("Probe", [("TIP", None, None, 0), ("REF", 2.54, 0, 180)], description="A test probe")
    sym_half = lib.symbol("Op Amp Half", [("IN+", -7.62, 2.54, 0), ("IN-", -7.62, -2.54, 0), ("OUT", 7.62, 0, 180)])
    sym_supply = lib.symbol("Op Amp Supply", [("V+", 0, 5.08, 270), ("V-", 0, -5.08, 90)])
    # Two pins of one name, and a pin whose UUID holds a blank (no text may change an item's shape).
    sym_twin = lib.symbol("Twin Ground", [("GND", -2.54, 0, 0), ("SIG", 2.54, 0, 180)])
    sym_twin[-1][1] = lib.fixed_uuid("twin:second")
    sym_twin[-1][2] = ["name", "GND"]
    sym_odd = lib.symbol("Odd Pin", [("X", -2.54, 0, 0)])
    sym_odd[-1][1] = "odd pin) (name Y"
    for s in (sym_r, sym_op, sym_frame, sym_gnd, sym_conn, sym_probe, sym_half, sym_supply, sym_twin, sym_odd):
        ws.add("symbol", s, e.base)

    cmp_r = lib.component("Resistor", "R", ["1", "2"], [("default", [("", sym_r, {"1": "1", "2": "2"})])],
                          default_value="{{RESISTANCE}}", keywords="resistor,r",
                          description="A generic resistor")
    op = ["IN1+", "IN1-", ("OUT1", "", "output"), "IN2+", "IN2-", ("OUT2", "", "output"), ("V+", "", "power", True),
          ("V-", "", "power", True)]
    cmp_op = lib.component("Dual Op Amp", "U", op, [("default", [
        ("A", sym_op, {"IN+": "IN1+", "IN-": "IN1-", "OUT": "OUT1", "V+": "V+", "V-": "V-"}),
        ("B", sym_op, {"IN+": "IN2+", "IN-": "IN2-", "OUT": "OUT2", "V+": "V+", "V-": "V-"}),
    ])], keywords="opamp,dual", description="Two operational amplifiers in one package",
        attributes=[("GBW", "frequency", "1", "megahertz")])
    cmp_frame = lib.component("Schematic Frame", "FRAME", [], [("A4 Landscape", [("", sym_frame, {})]),
                                                               ("A4 Portrait", [("", sym_frame, {})])],
                              schematic_only=True, keywords="frame,title block")
    cmp_gnd = lib.component("GND", "#PWR", [("GND", "GND")], [("default", [("", sym_gnd, {"GND": "GND"})])],
                            schematic_only=True, keywords="ground,supply")
    cmp_obrien = lib.component("O'Brien", "J", ["1"], [("default", [("", sym_conn, {"1": "1"})])],
                               description="A one-pin connector whose name holds a quote")
    ws.add("component", cmp_r, e.base, categories=[cat_r[1]])
    ws.add("component", cmp_r, e.local, version="0.2")  # the same element in a second library
    ws.add("component", cmp_op, e.base, categories=[cat_ic[1]])
    for c in (cmp_frame, cmp_gnd, cmp_obrien):
        ws.add("component", c, e.base)

    pkg_r = lib.package("R0603", [("1", -0.8, 0, 0.9, 0.95, "top"), ("2", 0.8, 0, 0.9, 0.95, "top")])
    pkg_dip = lib.package("DIP-8", [(str(i + 1), -3.81 if i < 4 else 3.81,
                                     3.81 - 2.54 * (i if i < 4 else 7 - i), 1.6, 1.6, "tht") for i in range(8)])
    ws.add("package", pkg_r, e.base, categories=[cat_chip[1]])
    ws.add("package", pkg_dip, e.base)
    pkg_test = test_package()
    ws.add("package", pkg_test, e.base)

    dev_r = lib.device("Resistor 0603", cmp_r, pkg_r, {"1": "1", "2": "2"}, [("RC0603FR-0710KL", "Yageo")])
    dev_op = lib.device("LM358 DIP-8", cmp_op, pkg_dip,
                        dict(zip("12345678", ["OUT1", "IN1-", "IN1+", "V-", "IN2+", "IN2-", "OUT2", "V+"])),
                        [("LM358P", "Texas Instruments")])
    dev_r_prec = lib.device("Resistor 0603 Precision", cmp_r, pkg_r, {"1": "1"},
                            [("ERA-3AEB103V", "Panasonic", [("TOLERANCE", "string", "0.1", "percent")])],
                            attributes=[("POWER", "power", "0.1", "watt")], description="Thin film")
    dev_r_old = lib.device("Resistor 0603 Old", cmp_r, pkg_r, {"1": "1", "2": "2"}, [("OLD0603", "Acme")])
    ws.add("device", dev_r, e.base)
    ws.add("device", dev_op, e.base)
    ws.add("device", dev_r_prec, e.base)
    ws.add("device", dev_r_old, e.base, deprecated=True)

    # Offered for download; Kestrune Base is installed in an older version.
    hdr_sym = lib.symbol("Header 2", [("1", -5.08, 0, 0), ("2", -5.08, -2.54, 0)])
    hdr_cmp = lib.component("Pin Header 1x02", "J", ["1", "2"], [("default", [("", hdr_sym, {"1": "1", "2": "2"})])],
                            description="Two pin header")
    e.remote_conn = lib.fixed_uuid("library:Kestrune Connectors")
    ws.catalogue = [
        {"uuid": e.base, "name": "Kestrune Base", "description": "Generic parts", "installed_version": "0.1",
         "online_version": "0.2"},
        {"uuid": e.remote_conn, "name": "Kestrune Connectors",
         "description": "Pin headers, sockets and terminal blocks for boards of every kind: ÄÖÜ äöü, µ-pitch, "
                        "2.54 mm and 1.27 mm pitch",
         "installed_version": None, "online_version": "1.3",
         "elements": [("symbol", hdr_sym), ("component", hdr_cmp)]},
    ]
    # Known to projects that carry a copy, never to the workspace database.
    dev_custom = lib.device("Resistor 0603 Custom", cmp_r, pkg_r, {"1": "1", "2": "2"})

    e.__dict__.update(
        sym_resistor=sym_r[1], sym_opamp=sym_op[1], sym_frame=sym_frame[1], sym_gnd=sym_gnd[1],
        cmp_resistor=cmp_r[1], cmp_opamp=cmp_op[1], cmp_frame=cmp_frame[1], cmp_gnd=cmp_gnd[1],
        cmp_obrien=cmp_obrien[1], pkg_r0603=pkg_r[1], pkg_dip8=pkg_dip[1], dev_resistor=dev_r[1],
        dev_opamp=dev_op[1], dev_custom=dev_custom[1], dev_custom_content=dev_custom,
        cat_resistors=cat_r[1], cat_ics=cat_ic[1], cat_chip=cat_chip[1], sym_probe=sym_probe[1],
        pkg_test=pkg_test[1], dev_resistor_precision=dev_r_prec[1], dev_resistor_old=dev_r_old[1],
        cmp_header=hdr_cmp[1], sym_header=hdr_sym[1], sym_half=sym_half[1], sym_supply=sym_supply[1],
        sym_twin=sym_twin[1], sym_odd=sym_odd[1],
    )
    from .model_connect import seed_supplies
    seed_supplies(ws, e)
    from .model_schematic import seed_schematic
    seed_schematic(ws, e)
    return e


def test_package():
    """Every kind of footprint item a summary reads: a nameless package pad,
    a rotated pad, a drilled pad, courtyards on both sides (and a wider circle
    on the courtyard layer that must not count), an outline, texts, a zone,
    and a second footprint without any courtyard."""
    text = lambda layer, value: ["stroke_text", lib.fixed_uuid("text:" + value), ["layer", layer], ["height", "1.0"],
                                 ["stroke_width", "0.2"], ["align", "center", "bottom"], ["position", "0.0", "2.0"],
                                 ["rotation", "0.0"], ["value", value]]
    pkg = lib.package("Test Package", [("1", -1.0, 0, 0.6, 1.0, "top"), ("2", 1.0, 0, 0.6, 1.0, "top", 90),
                                       ("3", 0, 2.0, 1.2, 1.2, "tht")],
                      courtyard=(-1.6, -1.0, 1.6, 1.0),
                      extra=[lib.polygon("bot_courtyard", [(-0.5, -3.0), (0.5, -3.0), (0.5, 2.5)]),
                             ["circle", lib.fixed_uuid("circle"), ["layer", "top_courtyard"], ["width", "0.1"],
                              ["fill", "false"], ["grab_area", "false"], ["diameter", "20.0"],
                              ["position", "0.0", "0.0"]],
                             text("top_names", "{{NAME}}"), text("top_values", "{{VALUE}}"),
                             ["zone", lib.fixed_uuid("zone"), ["layers", "top"], ["rules", "no_copper"]]],
                      description="Pads of every kind")
    for pad in pkg:
        if isinstance(pad, list) and pad[0] == "pad" and pad[2] == ["name", "3"]:
            del pad[2]  # a package pad without a name
    pkg.append(["footprint", lib.fixed_uuid("test:footprint:bare"), ["name", "bare"], ["description", ""]])
    return pkg


class Demo:
    """Handles and UUIDs of a built demo project."""


def build_demo(model, name="Demo", path=None):
    """A saved, open project with two sheets, a dual op-amp split over them,
    R1, R2, R10, labelled, automatic and empty nets, unconnected pins, and a
    board with parts on both sides.

    Main:  R1 (VCC / N1), R2 (VOUT / GND), U1A (N1 -> VOUT, supplies)
    Power: U1B (follower on N2), R10 (N2, pin 2 open), supply symbol #PWR1 on GND
    Net labels show VCC and VOUT; GND is shown by its supply symbol only;
    N1 and N2 are named automatically, SPARE has no pins.
    Board "default": R1 top, R2 flipped to the bottom, U1 through-hole
    rotated by 90 degrees; R10 is not placed. R10's device is known only to
    the project library.
    """
    e = model.elements
    p = model.new_project(name, path or "%s/%s.krp" % (name, name))
    d = Demo()
    d.project = p.obj
    d.path = p.path
    d.elements = e
    nets = {}
    for n in ("GND", "VCC", "VOUT"):
        nets[n] = model.add_net(p, n)[1]
    nets["N1"] = model.add_net(p)[1]
    nets["N2"] = model.add_net(p)[1]
    nets["SPARE"] = model.add_net(p, "SPARE")[1]
    d.nets = nets

    p.state["library"][("device", e.dev_custom)] = e.dev_custom_content
    parts = {}
    parts["R1"] = model.add_part(p, "R1", e.cmp_resistor, device=e.dev_resistor,
                                 attributes=[("RESISTANCE", "resistance", "kiloohm", "10")],
                                 mpn="RC0603FR-0710KL", manufacturer="Yageo",
                                 nets={"1": nets["VCC"], "2": nets["N1"]})
    parts["R2"] = model.add_part(p, "R2", e.cmp_resistor, value="4k7", device=e.dev_resistor,
                                 nets={"1": nets["VOUT"], "2": nets["GND"]})
    parts["U1"] = model.add_part(p, "U1", e.cmp_opamp, value="LM358", device=e.dev_opamp,
                                 mpn="LM358P", manufacturer="Texas Instruments",
                                 nets={"IN1+": nets["N1"], "OUT1": nets["VOUT"], "V+": nets["VCC"],
                                       "V-": nets["GND"], "IN2-": nets["N2"], "OUT2": nets["N2"]})
    parts["R10"] = model.add_part(p, "R10", e.cmp_resistor, value="100k", device=e.dev_custom,
                                  nets={"1": nets["N2"]})
    parts["#PWR1"] = model.add_part(p, "#PWR1", e.cmp_gnd, value="GND", nets={"GND": nets["GND"]})
    d.parts = parts

    main = model.add_sheet(p, "Main")
    power = model.add_sheet(p, "Power")
    d.sheets = {"Main": main["obj"], "Power": power["obj"]}
    sym = {
        "R1": model.place_symbol(p, main, parts["R1"], "", 20.32, 30.48, rotation=90),
        "R2": model.place_symbol(p, main, parts["R2"], "", 60.96, 20.32),
        "U1A": model.place_symbol(p, main, parts["U1"], "A", 40.64, 25.4),
        "U1B": model.place_symbol(p, power, parts["U1"], "B", 40.64, 25.4, mirror=True),
        "R10": model.place_symbol(p, power, parts["R10"], "", 20.32, 25.4),
        "#PWR1": model.place_symbol(p, power, parts["#PWR1"], "", 40.64, 10.16),
    }
    d.symbols = sym
    model.connect_on_sheet(p, main, nets["VCC"], [(sym["R1"], "1"), (sym["U1A"], "V+")], label=(20.32, 40.64))
    model.connect_on_sheet(p, main, nets["N1"], [(sym["R1"], "2"), (sym["U1A"], "IN+")])
    model.connect_on_sheet(p, main, nets["VOUT"], [(sym["U1A"], "OUT"), (sym["R2"], "1")], label=(50.8, 25.4))
    model.connect_on_sheet(p, main, nets["GND"], [(sym["R2"], "2"), (sym["U1A"], "V-")])
    model.connect_on_sheet(p, power, nets["GND"], [(sym["U1B"], "V-"), (sym["#PWR1"], "GND")])
    model.connect_on_sheet(p, power, nets["N2"], [(sym["U1B"], "IN-"), (sym["U1B"], "OUT"), (sym["R10"], "1")])

    board = model.add_board(p, "default", outline=(50, 40))
    d.boards = {"default": board["obj"]}
    model.place_device(p, board, parts["R1"], 10, 10)
    model.place_device(p, board, parts["R2"], 20, 10, flip=True)
    model.place_device(p, board, parts["U1"], 35, 25, rotation=90, lock=True)
    model.save_state(p)
    return d
