#pragma once
// How long-running engine work reports progress without knowing about tasks: the task that
// runs it hands in a function bound to its own task, which forwards each report to the front
// end. Engines never store their progress in the task record; that choice is the task's.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kavro::foundation {

// progress: a fraction 0..1 of the whole task; message: the text to show (a plain text or a
// keyed message from format_msg). A task that is paused or cancelled may drop reports.
using ScanProgressFn = std::function<void(double progress, std::string_view message)>;

// A keyed message: "MSG|" + key, then "|" + each parameter in order. Nothing is escaped, so
// the front end splits at "|" and a parameter must not hold one where that matters.
std::string format_msg(std::string_view key, std::initializer_list<std::string_view> params = {});

}  // namespace kavro::foundation
