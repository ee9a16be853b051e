// The credential dialog and the message boxes of the administrator window, answered from
// lists for the length of one test.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "admin_client.h"

namespace kiv {
namespace admin {
namespace test {

// One credential dialog: its result code and what is typed into it.
struct DialogAnswer {
    DWORD result;
    std::wstring login;
    std::wstring password;
};
struct Prompt {
    std::wstring caption;
    std::wstring message;
};
struct Box {
    std::wstring text;
    UINT type;
};

// A dialog beyond the list is cancelled; a message box beyond its list answers IDOK; a
// question or a file dialog beyond its list is cancelled.
class ScriptedDialogs {
public:
    // With scripted_questions false, questions show the real task dialog.
    explicit ScriptedDialogs(std::vector<DialogAnswer> dialog_answers = {}, std::vector<int> message_answers = {},
                             bool scripted_questions = true, bool scripted_setup = true)
        : answers(dialog_answers.begin(), dialog_answers.end()),
          box_answers(message_answers.begin(), message_answers.end()) {
        AdminDialogs dialogs;
        dialogs.credentials = [this](HWND, const std::wstring& caption, const std::wstring& message, wchar_t* login,
                                     ULONG login_units, wchar_t* password, ULONG password_units) -> DWORD {
            prompts.push_back({caption, message});
            units.emplace_back(login_units, password_units);
            if (answers.empty()) return ERROR_CANCELLED;
            const DialogAnswer next = answers.front();
            answers.pop_front();
            next.login.copy(login, login_units - 1);
            next.password.copy(password, password_units - 1);
            return next.result;
        };
        dialogs.message_box = [this](HWND, const std::wstring& text, UINT type) {
            boxes.push_back({text, type});
            if (on_box) on_box(text);
            if (box_answers.empty()) return IDOK;
            const int answer = box_answers.front();
            box_answers.pop_front();
            return answer;
        };
        // The first-launch dialog takes two answers: the entry, and the confirmation (whose
        // password is the one typed a second time). An entry the dialog would refuse is noted
        // as the problem it shows, and the next two answers are the mended entry.
        dialogs.new_credentials = [this](HWND, const std::wstring& caption, const std::wstring& rule,
                                         std::wstring& login, std::wstring& password) -> DWORD {
            for (;;) {
                prompts.push_back({caption, rule});
                if (answers.size() < 2) {
                    answers.clear();
                    return ERROR_CANCELLED;
                }
                const DialogAnswer entry = answers.front();
                answers.pop_front();
                const DialogAnswer confirmation = answers.front();
                answers.pop_front();
                if (entry.result != 0) return entry.result;
                const SetupProblem problem =
                    new_credentials_problem(entry.login, entry.password, confirmation.password);
                if (!problem.text.empty()) {
                    setup_problems.push_back(problem.text);
                    continue;
                }
                login = entry.login;
                password = entry.password;
                return ERROR_SUCCESS;
            }
        };
        if (!scripted_setup) dialogs.new_credentials = nullptr;
        dialogs.question = [this](HWND, const Question& question) {
            questions.push_back(question);
            if (on_question) on_question(question);
            if (question_answers.empty()) return kCancelled;
            const int answer = question_answers.front();
            question_answers.pop_front();
            return answer;
        };
        if (!scripted_questions) dialogs.question = nullptr;
        dialogs.import_file = [this](HWND, std::wstring& path) {
            if (import_paths.empty()) return false;
            path = import_paths.front();
            import_paths.pop_front();
            return true;
        };
        scope_ = std::make_unique<TestOnlyScopedAdminDialogs>(std::move(dialogs));
    }

    std::vector<std::wstring> captions() const {
        std::vector<std::wstring> out;
        for (const Prompt& prompt : prompts) out.push_back(prompt.caption);
        return out;
    }
    std::vector<std::wstring> box_texts() const {
        std::vector<std::wstring> out;
        for (const Box& box : boxes) out.push_back(box.text);
        return out;
    }

    std::deque<DialogAnswer> answers;
    std::deque<int> box_answers;
    std::vector<Prompt> prompts;
    std::vector<std::pair<ULONG, ULONG>> units;  // the buffer sizes each dialog was given
    std::vector<Box> boxes;
    std::vector<std::wstring> setup_problems;  // shown in the first-launch dialog
    std::deque<int> question_answers;
    std::vector<Question> questions;
    std::function<void(const Question& question)> on_question;
    // The files the import's file dialog picks, in turn; beyond them it is cancelled.
    std::deque<std::wstring> import_paths;
    // Runs while a message box is up, as the person in front of it would act meanwhile.
    std::function<void(const std::wstring& text)> on_box;

private:
    std::unique_ptr<TestOnlyScopedAdminDialogs> scope_;
};

}  // namespace test
}  // namespace admin
}  // namespace kiv
