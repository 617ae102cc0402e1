// File dialogs have no screen here: each takes the next scripted answer.
#include "internal.h"

#include <deque>
#include <mutex>
#include <optional>

namespace kovra::host {

namespace {

struct Answers {
    std::mutex mutex;
    std::deque<std::optional<std::string>> queue;  // empty: cancel
};

Answers& answers() {
    static Answers* a = new Answers;
    return *a;
}

std::optional<std::string> nextAnswer() {
    auto& a = answers();
    std::lock_guard lock(a.mutex);
    if (a.queue.empty()) {
        return std::nullopt;
    }
    auto answer = std::move(a.queue.front());
    a.queue.pop_front();
    return answer;
}

// 0 with the file's name and folder id, 1 when cancelled or when the answer's
// folder does not exist (a real dialog offers only existing folders).
short answerDialog(char* name, short* vol, t_fourcc* type) {
    auto answer = nextAnswer();
    if (!answer) {
        return 1;
    }
    char file[MAX_FILENAME_CHARS];
    short path = 0;
    if (path_frompathname(answer->c_str(), &path, file) != 0 || !file[0]) {
        return 1;
    }
    if (name) {
        strncpy_zero(name, file, MAX_FILENAME_CHARS);
    }
    if (vol) {
        *vol = path;
    }
    if (type) {
        *type = 0;
    }
    return 0;
}

}  // namespace

void queueDialogAnswer(const std::string& path) {
    auto& a = answers();
    std::lock_guard lock(a.mutex);
    a.queue.emplace_back(path);
}

void queueDialogCancel() {
    auto& a = answers();
    std::lock_guard lock(a.mutex);
    a.queue.emplace_back(std::nullopt);
}

}  // namespace kovra::host

short saveasdialog_extended(char* name, short* vol, t_fourcc* type, t_fourcc* /*typelist*/,
                            short /*numtypes*/) {
    return kovra::host::answerDialog(name, vol, type);
}

short open_dialog(char* name, short* volptr, t_fourcc* typeptr, t_fourcc* /*types*/,
                  short /*ntypes*/) {
    return kovra::host::answerDialog(name, volptr, typeptr);
}
