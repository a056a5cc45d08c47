"""output_jobs_run as an agent uses it: default jobs, choosing jobs, planes
rebuilt first, and the files written."""
from khost.model_general import DEFAULT_JOBS, state
from mcp_client import err, ok

DEFAULTS_NOTE = "The default output jobs were added; save the project to keep them."
OUT = "/workspace/projects/Demo/output/v1"


def methods(host):
    return [e.method for e in host.requests()
            if e.method.startswith("OutputJobs/") or e.method == "BoardEditor/rebuild_planes"]


def jobs_of(host, demo):
    with host.model.lock:
        return host.model.call("OutputJobs/list", {"obj": demo.project})["jobs"]


def test_default_jobs_are_added_once(mcp, host, demo):
    host.clear_log()
    r = ok(mcp.call("output_jobs_run"))
    assert methods(host) == ["OutputJobs/list", "OutputJobs/add_defaults", "BoardEditor/rebuild_planes",
                             "OutputJobs/run"]
    assert host.params("OutputJobs/run") == {"obj": demo.project}
    assert r == {"directory": OUT, "file_count": 6, "notes": [DEFAULTS_NOTE], "jobs": DEFAULT_JOBS, "warnings": [],
                 "files": ["%s.out" % n.replace("/", "_") for n in DEFAULT_JOBS]}
    assert host.model.projects[demo.project].dirty

    host.clear_log()
    r = ok(mcp.call("output_jobs_run", {"jobs": []}))
    assert methods(host) == ["OutputJobs/list", "BoardEditor/rebuild_planes", "OutputJobs/run"]
    assert host.params("OutputJobs/run") == {"obj": demo.project}
    assert r["notes"] == [] and r["file_count"] == 6


def test_jobs_by_name_or_uuid(mcp, host, demo):
    ok(mcp.call("output_jobs_run"))
    jobs = jobs_of(host, demo)
    uuid = {j["name"]: j["uuid"] for j in jobs}
    # A job named like another one's UUID comes first only if it stands first.
    with host.model.lock:
        p = host.model.projects[demo.project]
        p.state["output_jobs"] = p.state["output_jobs"] + [{"uuid": "a-b", "name": uuid["Assembly PDF"]}]
    ok(mcp.call("output_jobs_run", {"jobs": ["GERBER/excellon", uuid["Assembly PDF"], "bill of materials",
                                             "Gerber/Excellon"]}))
    assert host.params("OutputJobs/run")["jobs"] == [uuid["Gerber/Excellon"], uuid["Assembly PDF"],
                                                     uuid["Bill of Materials"], uuid["Gerber/Excellon"]]
    # A UUID in other letters matches nothing.
    host.clear_log()
    names = ", ".join(DEFAULT_JOBS + [uuid["Assembly PDF"]])
    assert err(mcp.call("output_jobs_run", {"jobs": [uuid["Schematic PDF"].upper()]})) == (
        "No output job '%s'. Available: %s" % (uuid["Schematic PDF"].upper(), names))
    assert err(mcp.call("output_jobs_run", {"jobs": [7]})) == "No output job ''. Available: " + names
    assert methods(host) == ["OutputJobs/list", "OutputJobs/list"]


def test_refusals_come_after_the_defaults(mcp, host, demo):
    for args, message in (({"jobs": ["Nope"]}, "No output job 'Nope'. Available: " + ", ".join(DEFAULT_JOBS)),
                          ({"jobs": "Gerber"}, "Argument 'jobs' must be an array.")):
        with host.model.lock:
            host.model.projects[demo.project].state["output_jobs"] = []
        host.clear_log()
        assert err(mcp.call("output_jobs_run", args)) == message
        # Nothing rebuilt, nothing written; the defaults stay.
        assert methods(host) == ["OutputJobs/list", "OutputJobs/add_defaults"]
        assert len(jobs_of(host, demo)) == len(DEFAULT_JOBS)


def test_planes_of_every_board_first(mcp, host, demo):
    with host.model.lock:
        second = host.model.call("BoardEditor/create", {"obj": demo.project, "name": "Second"})["obj"]
    host.clear_log()
    ok(mcp.call("output_jobs_run"))
    assert [e.params["obj"] for e in host.requests("BoardEditor/rebuild_planes")] == [demo.boards["default"], second]
    assert methods(host)[-1] == "OutputJobs/run"

    # A failing rebuild stops before anything is written.
    host.script("BoardEditor/rebuild_planes", fail_nth=2, message="Plane error")
    host.clear_log()
    assert err(mcp.call("output_jobs_run")).startswith("Kestrune error in BoardEditor.rebuild_planes: Plane error")
    assert "OutputJobs/run" not in methods(host)

    # Without boards nothing is rebuilt.
    host.clear_scripts()
    with host.model.lock:
        host.model.new_project("Bare", "Bare/Bare.krp")
    host.clear_log()
    ok(mcp.call("output_jobs_run", {"project": "Bare"}))
    assert methods(host) == ["OutputJobs/list", "OutputJobs/add_defaults", "OutputJobs/run"]


def test_files_relative_to_the_output_directory(mcp, host, demo):
    g = state(host.model)
    g.directory = "/p/out"
    g.warnings = ["Board 'default': no planes"]
    g.paths = ["/p/out/gerber/f%03d.gbr" % i for i in range(148)] + [7, "/p/output/x.gbr", "\\p\\out"]
    r = ok(mcp.call("output_jobs_run"))
    assert r["file_count"] == 150 and len(r["files"]) == 100
    assert r["files"][:2] == ["gerber/f000.gbr", "gerber/f001.gbr"] and r["files"][-1] == "gerber/f099.gbr"
    assert r["warnings"] == ["Board 'default': no planes"]
    g.paths = ["/p/output/x.gbr", "/p/out", "/p/out\\x.gbr", "/q/y.pdf"]
    assert ok(mcp.call("output_jobs_run"))["files"] == ["p/output/x.gbr", "", "x.gbr", "q/y.pdf"]
    host.script("OutputJobs/run", result={"paths": ["//a/b.pdf"], "warnings": None})
    r = ok(mcp.call("output_jobs_run"))
    assert (r["directory"], r["files"], r["file_count"], r["warnings"]) == ("", ["a/b.pdf"], 1, None)


def test_progress_of_a_long_run(mcp, host, demo):
    host.script("OutputJobs/run", partials=[{"progress": 10, "message": "Gerber"}, 0.05,
                                            {"progress": 60, "message": "PDF"}])
    r = ok(mcp.call("output_jobs_run", _meta={"progressToken": "jobs"}))
    assert r["file_count"] == 6
    notes = [m["params"] for m in mcp._pending if m.get("method") == "notifications/progress"]
    assert notes[-2:] == [{"message": "10% Gerber", "progress": 1, "progressToken": "jobs"},
                          {"message": "60% PDF", "progress": 2, "progressToken": "jobs"}]
