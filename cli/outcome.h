// What a command's handler hands back: the one block of console output that its command prints.
// The runner (App::handle) prints it; a failure is the Result's error instead and prints as an
// error block. So handlers decide what is printed and never print.
#pragma once

#include "cli/console.h"
#include "pkg/errors/errors.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qv::cli {

class Outcome {
  public:
    // Nothing at all (a command whose success shows no block).
    static Outcome nothing() {
        return Outcome([](Console&) {});
    }
    // The word "ok".
    static Outcome ok() {
        return Outcome([](Console& c) { c.logOK(); });
    }
    // "created: " and a new identifier or token (`member`: what it is, when -F makes it a record).
    static Outcome created(std::string text, std::string_view member = "id") {
        return Outcome([text = std::move(text), member](Console& c) { c.logCreated(text, member); });
    }
    // Each value as a JSON document, in order.
    static Outcome documents(std::vector<json::RawJson> values) {
        return Outcome([values = std::move(values)](Console& c) { c.logJSON(values); });
    }
    // A result printed from the body it came in.
    static Outcome printable(json::Printable p) {
        return Outcome([p = std::move(p)](Console& c) { c.logPrintable(p); });
    }

    // A failure that has more to say than its error block: `note`, a line on standard error after it.
    static Outcome failed(Error err, std::string note) {
        return Outcome([err = std::move(err), note = std::move(note)](Console& c) {
            c.logError(err);
            c.note(note);
        });
    }

    // An outcome printed as it is made (every page of a listing, a followed channel): `run` prints
    // through the console and returns the failure that ended it, which prints as an error block.
    // The runner runs it while the handler's Context and arguments still live, so it may use them.
    static Outcome stream(std::move_only_function<Error(Console&)> run) {
        return Outcome([run = std::move(run)](Console& c) mutable {
            if (Error e = run(c)) c.logError(e);
        });
    }

    void print(Console& console) { print_(console); }

  private:
    explicit Outcome(std::move_only_function<void(Console&)> print) : print_(std::move(print)) {}
    std::move_only_function<void(Console&)> print_;
};

} // namespace qv::cli
