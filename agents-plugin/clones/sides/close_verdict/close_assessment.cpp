/*
 * Turns the verdict on closing a clone into a flat record and writes that record as compact JSON.
 * The record is built in two steps: the conversion sets the case, the branch and the flags, and
 * its caller fills in the lists before the record is written. The writer follows a fixed key
 * order, and optional parts are left out instead of being written as null.
 */
#include "agents-plugin/clones/sides/close_verdict/close_assessment.hpp"

#include <variant>

#include "agents-plugin/base/valid_text/valid_text.hpp"
#include "json/writer.hpp"

namespace agents::clone {

CloseAssessment CloseAssessment::from(const CloseCase& verdict) {
  CloseAssessment a;
  // One overload for each outcome, with no catch-all, so an outcome type that none of them accepts
  // fails to compile at the visit. Each sets only what differs from the defaults of a fresh
  // record.
  struct Fill {
    CloseAssessment& a;
    void operator()(const CloseCase::Landed&) const {
      a.verdict = "landed";
      a.has_remote = true;
    }
    void operator()(const CloseCase::PushedNoPr& c) const {
      a.verdict = "pushedNoPr";
      a.branch = c.branch;
      a.has_remote = true;
    }
    void operator()(const CloseCase::OnlyLocal& c) const {
      a.verdict = "onlyLocal";
      a.has_remote = c.has_remote;
      a.dirty = c.dirty;
      a.ahead = c.ahead;
    }
    void operator()(const CloseCase::NoWork&) const { a.verdict = "noWork"; }
  };
  std::visit(Fill{a}, verdict.outcome);
  return a;
}

void CloseAssessment::to_json(std::string& out) const {
  json::StringSink sink(out);
  json::Writer w(sink);
  // File names, branches and command lines can hold any bytes, so every text value goes through
  // this helper.
  const auto text = [&w](const std::string& s) { ui_state::write_text(w, s); };
  w.begin_object();
  w.key("case");
  text(verdict);
  if (branch) {
    w.key("branch");
    text(*branch);
  }
  w.key("hasRemote");
  w.boolean(has_remote);
  w.key("dirty");
  w.boolean(dirty);
  w.key("ahead");
  w.boolean(ahead);
  w.key("localFiles");
  w.begin_array();
  for (const LocalFile& f : local_files) {
    w.begin_object();
    w.key("file");
    text(f.file);
    w.key("kind");
    text(f.kind);
    w.key("collision");
    w.boolean(f.collision);
    w.key("changedKeys");
    w.begin_array();
    for (const std::string& k : f.changed_keys) text(k);
    w.end_array();
    w.key("size");
    w.u64(f.size);
    // Written only when true, so a reader has to take a missing key as false.
    if (f.baseline) {
      w.key("baseline");
      w.boolean(true);
    }
    w.end_object();
  }
  w.end_array();
  w.key("nestedUnsafe");
  w.begin_array();
  for (const std::string& n : nested_unsafe) text(n);
  w.end_array();
  w.key("couldNotVerify");
  w.boolean(could_not_verify);
  w.key("skippedDirs");
  w.begin_array();
  for (const SkippedDir& d : skipped_dirs) {
    w.begin_object();
    w.key("dir");
    text(d.dir);
    w.key("files");
    w.u64(d.files);
    w.end_object();
  }
  w.end_array();
  if (!changed_files.empty()) {
    w.key("changedFiles");
    w.begin_array();
    for (const std::string& f : changed_files) text(f);
    w.end_array();
  }
  // An empty list here still writes "processes":[], which tells "asked, none found" from "not
  // asked".
  if (processes) {
    w.key("processes");
    w.begin_array();
    for (const Process& p : processes->running) {
      w.begin_object();
      w.key("pid");
      w.u64(p.pid);
      w.key("start");
      text(p.start);
      w.key("command");
      text(p.command);
      w.end_object();
    }
    w.end_array();
    w.key("processScanIncomplete");
    w.boolean(processes->incomplete);
  }
  w.end_object();
}

}  // namespace agents::clone
