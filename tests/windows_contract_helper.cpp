// SPDX-License-Identifier: MIT
// What the Windows contract needs of Windows itself, under Wine: a file's attributes, a file held
// open by another program with its own sharing, input from and output to a named pipe, Ctrl-C,
// and being killed at a chosen moment, and, copied in as tunskel.exe beside the
// batch, a converter that ends as told.
//   windows_contract_helper attributes NAME...
//   windows_contract_helper cores               how many processors the system says it has
//   windows_contract_helper hide NAME...
//   windows_contract_helper run [OPTION]... -- PROGRAM [ARGUMENT]...
//     --hold NAME ACCESS SHARE   NAME held open meanwhile (ACCESS, SHARE: letters of r w d, or -)
//     --stdout NAME ACCESS SHARE the program's standard output made NAME, opened so (made
//                                afresh when written, as a shell's > makes it)
//     --closed STREAMS           the program started without these (letters of i o e)
//     --try-move FROM TO         at the moment below, before its action, whether FROM (with a
//                                *, the file that matches it) can be moved to TO (and back)
//     --put NAME                 at that moment, a file of this one's, holding "theirs", takes
//                                NAME, as another program's would; what had it is moved to
//                                NAME.moved
//     --input-pipe NAME FILE N   \\.\pipe\NAME serves FILE: N bytes, the rest after the action
//     --disconnect               and then disconnects, as a server does, rather than only close
//     --output-pipe NAME FILE    what the program writes into \\.\pipe\NAME goes into FILE
//     --when PATTERN ACTION      once a file matches PATTERN: look (its name and attributes),
//                                ctrl-c, ctrl-c-twice or kill; after any but look, once the
//                                program has ended, whether that file is let go of by all
//                                programs (or gone)
//   PROGRAM runs in a console of its own, with this one's standard streams; what this one reports
//   goes to standard error, each line starting "helper: ", the program's exit code last.
// Its exit status is the program's, for one under 256.
#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

void report(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("helper: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputs("\n", stderr);
  va_end(args);
  std::fflush(stderr);
}

std::string narrow(const std::wstring &wide) {
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string text(length > 0 ? length - 1 : 0, '\0');
  if (length > 1)
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(), length, nullptr, nullptr);
  return text;
}

// The attributes the contract asks about, as words; "missing" when nothing has the name.
std::string attribute_words(const std::wstring &name) {
  const DWORD a = GetFileAttributesW(name.c_str());
  if (a == INVALID_FILE_ATTRIBUTES)
    return "missing";
  std::string words;
  const auto add = [&](DWORD bit, const char *word) {
    if ((a & bit) != 0)
      words += (words.empty() ? "" : " ") + std::string(word);
  };
  add(FILE_ATTRIBUTE_READONLY, "read-only");
  add(FILE_ATTRIBUTE_HIDDEN, "hidden");
  add(FILE_ATTRIBUTE_SYSTEM, "system");
  add(FILE_ATTRIBUTE_DIRECTORY, "folder");
  return words.empty() ? "plain" : words;
}

DWORD letters(const wchar_t *text, DWORD r, DWORD w, DWORD d) {
  DWORD bits = 0;
  for (const wchar_t *c = text; *c != 0; ++c)
    bits |= *c == L'r' ? r : *c == L'w' ? w : *c == L'd' ? d : 0;
  return bits;
}

// The folder part of a pattern, with its separator, for naming what matches it.
std::wstring folder_of(const std::wstring &pattern) {
  const std::size_t cut = pattern.find_last_of(L"\\/");
  return cut == std::wstring::npos ? L"" : pattern.substr(0, cut + 1);
}

// The first file that matches `pattern`, or an empty name.
std::wstring match(const std::wstring &pattern) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE)
    return L"";
  FindClose(search);
  return folder_of(pattern) + found.cFileName;
}

// A named pipe that serves a file: `first` bytes of it, then the rest once `go_on` is set.
struct input_pipe {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  std::vector<char> bytes;
  std::size_t first = 0;
  bool disconnect = false;
  HANDLE go_on = nullptr;
};

DWORD WINAPI serve_input(void *p) {
  auto &in = *static_cast<input_pipe *>(p);
  DWORD written = 0;
  if (!ConnectNamedPipe(in.pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
    return 1;
  WriteFile(in.pipe, in.bytes.data(), static_cast<DWORD>(in.first), &written, nullptr);
  WaitForSingleObject(in.go_on, INFINITE);
  WriteFile(in.pipe, in.bytes.data() + in.first, static_cast<DWORD>(in.bytes.size() - in.first),
            &written, nullptr);
  FlushFileBuffers(in.pipe); // until the program has read it all
  if (in.disconnect)
    DisconnectNamedPipe(in.pipe);
  CloseHandle(in.pipe);
  return 0;
}

// A named pipe whose every byte goes into a file. Whoever only looks at the name takes an
// instance of its own and writes nothing, so there are a few, and what all of them were given
// goes into the file.
struct output_pipe {
  HANDLE instances[4] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE,
                         INVALID_HANDLE_VALUE};
  std::vector<char> got[4];
  std::wstring name;
  std::wstring file;
};

struct output_instance {
  output_pipe *pipe;
  int index;
};

DWORD WINAPI take_output(void *p) {
  const auto [pipe, index] = *static_cast<output_instance *>(p);
  const HANDLE h = pipe->instances[index];
  if (ConnectNamedPipe(h, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0)
      pipe->got[index].insert(pipe->got[index].end(), buffer, buffer + got);
  }
  return 0;
}

// The command line after " -- ", as it was given: the program's own, quoted as it was.
std::wstring command_after_options() {
  const std::wstring line = GetCommandLineW();
  const std::size_t cut = line.find(L" -- ");
  return cut == std::wstring::npos ? L"" : line.substr(cut + 4);
}

// True once nothing holds `name` open any more (or it is gone), within ten seconds.
bool let_go(const std::wstring &name) {
  for (int i = 0; i < 1000; ++i) {
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return true;
    }
    if (GetLastError() != ERROR_SHARING_VIOLATION)
      return true;
    Sleep(10);
  }
  return false;
}

// Another program's file, "theirs", given `name`; what had the name is moved to NAME.moved first.
bool put_file(const std::wstring &name) {
  if (GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES &&
      !MoveFileW(name.c_str(), (name + L".moved").c_str()))
    return false;
  const HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return false;
  DWORD written = 0;
  const bool whole = WriteFile(h, "theirs", 6, &written, nullptr) && written == 6;
  return CloseHandle(h) && whole;
}

// Sends Ctrl-C to every program on the console of `process` (Wine sends no Ctrl-Break).
bool send_ctrl_c(DWORD process) {
  FreeConsole();
  if (!AttachConsole(process))
    return false;
  SetConsoleCtrlHandler(nullptr, TRUE); // not to this program
  return GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
}

int run(int argc, wchar_t **argv) {
  std::vector<HANDLE> held;
  HANDLE std_out = INVALID_HANDLE_VALUE;
  std::wstring closed;
  std::wstring move_from;
  std::wstring move_to;
  std::wstring put;
  input_pipe in;
  output_pipe out;
  std::wstring when;
  std::wstring action;
  int i = 2;
  for (; i < argc && std::wcscmp(argv[i], L"--") != 0; ++i) {
    const std::wstring option = argv[i];
    if (option == L"--hold" && i + 3 < argc) {
      const HANDLE h =
          CreateFileW(argv[i + 1], letters(argv[i + 2], GENERIC_READ, GENERIC_WRITE, DELETE),
                      letters(argv[i + 3], FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE),
                      nullptr, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        report("cannot hold %s: error %lu", narrow(argv[i + 1]).c_str(), GetLastError());
        return 125;
      }
      held.push_back(h);
      i += 3;
    } else if (option == L"--input-pipe" && i + 3 < argc) {
      std::FILE *file = _wfopen(argv[i + 2], L"rb");
      if (file == nullptr)
        return 125;
      char buffer[4096];
      for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        in.bytes.insert(in.bytes.end(), buffer, buffer + got);
      std::fclose(file);
      in.first = std::min<std::size_t>(_wtoi(argv[i + 3]), in.bytes.size());
      in.pipe = CreateNamedPipeW((std::wstring(L"\\\\.\\pipe\\") + argv[i + 1]).c_str(),
                                 PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536,
                                 0, nullptr);
      if (in.pipe == INVALID_HANDLE_VALUE)
        return 125;
      i += 3;
    } else if (option == L"--output-pipe" && i + 2 < argc) {
      out.file = argv[i + 2];
      out.name = std::wstring(L"\\\\.\\pipe\\") + argv[i + 1];
      for (HANDLE &instance : out.instances) {
        // Both ways, as an output is opened for reading too.
        instance = CreateNamedPipeW(out.name.c_str(), PIPE_ACCESS_DUPLEX,
                                    PIPE_TYPE_BYTE | PIPE_WAIT, 4, 65536, 65536, 0, nullptr);
        if (instance == INVALID_HANDLE_VALUE)
          return 125;
      }
      i += 2;
    } else if (option == L"--stdout" && i + 3 < argc) {
      // As a shell's redirection opens it, with its sharing.
      SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
      const DWORD access = letters(argv[i + 2], GENERIC_READ, GENERIC_WRITE, DELETE);
      const DWORD share =
          letters(argv[i + 3], FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE);
      const DWORD how = (access & GENERIC_WRITE) != 0 ? CREATE_ALWAYS : OPEN_EXISTING;
      std_out = CreateFileW(argv[i + 1], access, share, &inherited, how, 0, nullptr);
      if (std_out == INVALID_HANDLE_VALUE)
        return 125;
      i += 3;
    } else if (option == L"--disconnect") {
      in.disconnect = true;
    } else if (option == L"--try-move" && i + 2 < argc) {
      move_from = argv[i + 1];
      move_to = argv[i + 2];
      i += 2;
    } else if (option == L"--put" && i + 1 < argc) {
      put = argv[++i];
    } else if (option == L"--closed" && i + 1 < argc) {
      closed = argv[++i];
    } else if (option == L"--when" && i + 2 < argc) {
      when = argv[i + 1];
      action = argv[i + 2];
      i += 2;
    } else {
      report("unknown option %s", narrow(option).c_str());
      return 125;
    }
  }
  if (i + 1 >= argc)
    return 125;
  std::wstring line = command_after_options();
  in.go_on = CreateEventW(nullptr, TRUE, when.empty(), nullptr);
  if (in.pipe != INVALID_HANDLE_VALUE)
    CreateThread(nullptr, 0, serve_input, &in, 0, nullptr);
  HANDLE taking[4] = {};
  output_instance instances[4];
  for (int n = 0; n < 4 && !out.file.empty(); ++n) {
    instances[n] = {&out, n};
    taking[n] = CreateThread(nullptr, 0, take_output, &instances[n], 0, nullptr);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = std_out != INVALID_HANDLE_VALUE ? std_out : GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (const wchar_t stream : closed)
    (stream == L'i'   ? startup.hStdInput
     : stream == L'o' ? startup.hStdOutput
                      : startup.hStdError) = nullptr;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr,
                      nullptr, &startup, &started)) {
    report("cannot start: error %lu", GetLastError());
    return 125;
  }
  std::wstring found;
  if (!when.empty()) {
    for (int tries = 0; tries < 6000 && (found = match(when)).empty(); ++tries) {
      if (WaitForSingleObject(started.hProcess, 10) == WAIT_OBJECT_0)
        break;
    }
    if (!found.empty() && !move_from.empty()) {
      const std::wstring from =
          move_from.find(L'*') == std::wstring::npos ? move_from : match(move_from);
      const bool moved = !from.empty() && MoveFileW(from.c_str(), move_to.c_str());
      report("%s %s", narrow(move_from).c_str(), moved ? "moved" : "not moved");
      if (moved)
        MoveFileW(move_to.c_str(), from.c_str());
    }
    if (!found.empty() && !put.empty())
      report("%s %s", narrow(put).c_str(), put_file(put) ? "put" : "not put");
    if (found.empty()) {
      report("nothing matched %s", narrow(when).c_str());
    } else if (action == L"look") {
      report("%s: %s", narrow(found).c_str(), attribute_words(found).c_str());
    } else if (action == L"kill") {
      TerminateProcess(started.hProcess, 1);
    } else {
      if (!send_ctrl_c(started.dwProcessId))
        report("cannot send Ctrl-C: error %lu", GetLastError());
      // The second once the first has been taken, while the programs it reached still end.
      if (action == L"ctrl-c-twice") {
        Sleep(200);
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
      }
    }
    // Only what was looked at goes on; an ended run is given nothing more.
    if (action == L"look")
      SetEvent(in.go_on);
  }
  if (WaitForSingleObject(started.hProcess, 120000) != WAIT_OBJECT_0) {
    report("still running after 2 minutes");
    TerminateProcess(started.hProcess, 1);
    WaitForSingleObject(started.hProcess, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(started.hProcess, &code);
  // Whatever ended it, what it had open is let go of, by every program it started too.
  if (!found.empty() && action != L"look")
    report("%s %s", narrow(found).c_str(), let_go(found) ? "let go of" : "still held open");
  for (const HANDLE h : held)
    CloseHandle(h);
  if (!out.file.empty()) {
    // The instances no one opened are opened here, to end their waits.
    for (int n = 0; n < 4; ++n) {
      const HANDLE h =
          CreateFileW(out.name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    }
    WaitForMultipleObjects(4, taking, TRUE, 10000);
    std::FILE *file = _wfopen(out.file.c_str(), L"wb");
    for (const std::vector<char> &got : out.got)
      if (file != nullptr)
        std::fwrite(got.data(), 1, got.size(), file);
    if (file == nullptr || std::fclose(file) != 0)
      return 125;
  }
  report("exit code 0x%08lX", static_cast<unsigned long>(code));
  return code < 256 ? static_cast<int>(code) : 255;
}

// The stand-in converter: the lines a conversion starts with, then the exit code its input's
// name gives in hexadecimal ("c0000005.wav"), and nothing else; or, for a name that starts
// "hold", nothing until it is ended; or, for one that starts "chatty", more than its pipe holds
// (so that it ends only once the batch has read from it), and exit code 1; or, for one that
// starts "slow", its closing message a while before it ends, and exit code 0.
int stand_in(int argc, wchar_t **argv) {
  if (argc != 3)
    return 1;
  std::printf("TUNSKEL - WAV to GSM 06.10 converter\n\nConverting: %s\n        to: %s\n\n",
              narrow(argv[1]).c_str(), narrow(argv[2]).c_str());
  std::fflush(stdout);
  std::wstring name = argv[1];
  const std::size_t cut = name.find_last_of(L"\\/");
  if (cut != std::wstring::npos)
    name.erase(0, cut + 1);
  if (name.rfind(L"hold", 0) == 0) { // deaf to Ctrl-C, it holds NAME.held open till it is ended
    SetConsoleCtrlHandler(nullptr, TRUE);
    if (CreateFileW((std::wstring(argv[1]) + L".held").c_str(), GENERIC_WRITE, 0, nullptr,
                    CREATE_ALWAYS, 0, nullptr) == INVALID_HANDLE_VALUE)
      return 1;
    Sleep(INFINITE);
  }
  if (name.rfind(L"chatty", 0) == 0) {
    const std::string dots(2 << 20, '.');
    std::fwrite(dots.data(), 1, dots.size(), stdout);
    std::fflush(stdout);
    ExitProcess(1);
  }
  if (name.rfind(L"slow", 0) == 0) { // what it prints before it ends is read as it comes
    std::printf("Done!\n\n");
    std::fflush(stdout);
    Sleep(500);
    ExitProcess(0);
  }
  ExitProcess(static_cast<UINT>(std::wcstoul(name.c_str(), nullptr, 16)));
}

} // namespace

int wmain(int argc, wchar_t **argv) {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const wchar_t *base = std::wcsrchr(self, L'\\');
  if (_wcsicmp(base != nullptr ? base + 1 : self, L"tunskel.exe") == 0)
    return stand_in(argc, argv);
  if (argc > 1 && std::wcscmp(argv[1], L"attributes") == 0) {
    for (int i = 2; i < argc; ++i)
      std::printf("%s: %s\n", narrow(argv[i]).c_str(), attribute_words(argv[i]).c_str());
    return 0;
  }
  if (argc > 1 && std::wcscmp(argv[1], L"cores") == 0) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    std::printf("%lu\n", info.dwNumberOfProcessors);
    return 0;
  }
  if (argc > 1 && std::wcscmp(argv[1], L"hide") == 0) {
    for (int i = 2; i < argc; ++i)
      if (!SetFileAttributesW(argv[i], GetFileAttributesW(argv[i]) | FILE_ATTRIBUTE_HIDDEN))
        return 1;
    return 0;
  }
  if (argc > 1 && std::wcscmp(argv[1], L"run") == 0)
    return run(argc, argv);
  std::fputs("usage: windows_contract_helper attributes|hide NAME... | cores | run [OPTION]... -- "
             "PROGRAM...\n",
             stderr);
  return 2;
}
