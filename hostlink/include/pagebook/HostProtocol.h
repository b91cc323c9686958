// HostProtocol: every name, message and status that passes between a host
// and the three helper programs, written once. pagehost reads its
// environment and speaks on the session bus with these names, and the host
// kit (pagebook/Host.h) starts and drives the programs with the same ones.
// A host that drives the programs without the kit takes its names from here.
//
// Header only and without dependencies beyond the standard library. The
// programs never link each other nor the kit.
#pragma once

#include <cstddef>
#include <string_view>

namespace pagebook::protocol {

// --- The programs, by the file names of their executables. A process's
// identifier is the file name of its executable, so kPagehostProgram is
// also the sender object of pagehost's messages.
inline constexpr char kBooksealProgram[] = "bookseal";
inline constexpr char kResbundleProgram[] = "resbundle";
inline constexpr char kPagehostProgram[] = "pagehost";

// --- bookseal MODE SOURCE DESTINATION: the modes, and its exit statuses.
inline constexpr char kSealMode[] = "-e";
inline constexpr char kUnsealMode[] = "-d";
inline constexpr int kSealDone = 0;
inline constexpr int kSealTooFewArguments = 1;
inline constexpr int kSealNoSource = 2;
inline constexpr int kSealDestinationUnusable = 3;
// An unknown mode or a failed job: the program's -1, as its parent sees it.
inline constexpr int kSealFailed = 255;

// --- resbundle -p HOSTFILE -f FOLDER (pack), resbundle -u HOSTFILE -f
// FOLDER (restore): the switches, the cancel message on its standard input
// (one message per write), its exit statuses, and its progress lines.
inline constexpr char kPackSwitch[] = "-p";
inline constexpr char kUnpackSwitch[] = "-u";
inline constexpr char kFolderSwitch[] = "-f";
inline constexpr char kCancelMessage[] =
    R"(ipcmsg:{"msgID":2,"msgDesc":"exit"})";
// Done, or nothing to do (the paths did not pass the checks).
inline constexpr int kPackDone = 0;
// Failed or cancelled: the program's -1, as its parent sees it.
inline constexpr int kPackFailed = 255;

// resbundle's progress, for a host that asks for it by starting the program
// with kProgressVariable set to kProgressWanted (any other value, or none,
// asks nothing, and the program's output is as without it). It then writes
// one line per update on its standard output, all in this form:
//
//   progress JOB STATE BYTESDONE/BYTESTOTAL bytes FILESDONE/FILESTOTAL files
//   progress pack working 1048576/4194304 bytes 3/12 files
//
// JOB is kProgressPack or kProgressRestore, STATE kProgressWorking or
// kProgressDone, the figures decimal, single spaces between. Bytes are the
// files' own (a pack's before compression, a restore's as restored), done
// once they are in the product or the restored file; a file is done once
// it is whole. The first line comes once the totals are known (a pack
// after its scan, a restore after reading the index); then a line comes
// when the figures have changed, at most about 10 a second and at least
// one a second while the job runs; figures never go back. Only a job that
// succeeds ends with a line in state kProgressDone, its figures at the
// totals; a failed or cancelled one ends without it. Lines that do not
// start with kProgressWord and a space are the program's other output.
inline constexpr char kProgressVariable[] = "KXResbundleProgress";
inline constexpr char kProgressWanted[] = "1";
inline constexpr char kProgressWord[] = "progress";
inline constexpr char kProgressPack[] = "pack";
inline constexpr char kProgressRestore[] = "restore";
inline constexpr char kProgressWorking[] = "working";
inline constexpr char kProgressDone[] = "done";

// --- pagehost's environment, set by the host that starts it.
// The host's identifier: the file name of the host's executable.
inline constexpr char kHostIdentifierVariable[] =
    "KXHttpServerParentProcessBundleIdentifierKey";
// The pair key: text unique to this host and this child.
inline constexpr char kPairKeyVariable[] =
    "KXHttpServerParentChildPairProcessKey";
// The folder to serve.
inline constexpr char kDocumentFolderVariable[] = "KXHttpServerDocumentKey";
// The host's process id, decimal.
inline constexpr char kHostPidVariable[] = "KXHostProgramPID";
// Optional: kLivePreviewOn asks for the live preview. pagehost then also
// answers below kLivePreviewPath, which is never looked up in the folder:
// kLivePreviewPath itself is a page that shows the book in a full-window
// frame and reloads the frame, at the page it shows, whenever a file of the
// served folder changes (at the new folder's index after a folder switch),
// and kLiveEventsPath is the event stream (text/event-stream) that tells
// it. Without the variable, or with any other value, pagehost answers
// exactly as it does without it and watches nothing.
inline constexpr char kLivePreviewVariable[] = "KXHttpServerLivePreviewKey";
inline constexpr char kLivePreviewOn[] = "1";
inline constexpr char kLivePreviewPath[] = "/.pagehost/";
inline constexpr char kLiveEventsPath[] = "/.pagehost/events";
// Optional: kCachingOn asks for validators and compression (on as well
// whenever the live preview is). Every file response then carries a strong
// "ETag" (from the file's device, inode, size and modification time in
// nanoseconds), "Last-Modified" and "Cache-Control: no-cache", so that a
// browser revalidates every time and an unchanged file costs a 304 without
// a body; conditional requests ("If-None-Match", "If-Modified-Since",
// "If-Match", "If-Unmodified-Since", "If-Range") are answered as HTTP
// defines them. The text types of the media table go out compressed with
// Brotli or gzip when the request's "Accept-Encoding" accepts it (never a
// range, never under 1 KiB, never over 8 MiB), with "Vary:
// Accept-Encoding" and an "ETag" of their own. Without the variable and
// the live preview, or with any other value, pagehost answers exactly as it
// does without it.
inline constexpr char kCachingVariable[] = "KXHttpServerCachingKey";
inline constexpr char kCachingOn[] = "1";
// Optional: a private preview, for a desk on a shared network. With
// kPrivatePreviewOn in kPrivatePreviewVariable, pagehost draws a new access
// key from the system's random source at each start (128 bits); with a key
// in kAccessKeyVariable it takes that one (whatever kPrivatePreviewVariable
// says), so that a host can keep the same code across restarts. A host's
// key is usable when isUsableAccessKey holds; for one that is not, pagehost
// draws its own and says so on standard error. A folder switch keeps the
// key.
// Requests from this machine's own loopback addresses (127.0.0.0/8, ::1,
// and ::ffff:127.0.0.0/104) need nothing. Any other peer presents the key,
// either as the query parameter kAccessKeyParameter on any URL, which is
// answered with a redirect (307) to the same URL without the parameter
// that sets the cookie kAccessKeyCookie (HttpOnly, SameSite=Strict, Path=/,
// for the browser's session), or afterwards in that cookie. Every other
// request of such a peer gets 403 with a short page and nothing of the
// book, before anything of the folder is looked at. The key is never
// logged nor advertised; the port message carries it
// (kSendMsgAccessKeyValue), so that the host can show it, in the URLs of
// the preview as the query parameter. Without either variable, pagehost
// answers every peer as it does without a key.
inline constexpr char kPrivatePreviewVariable[] =
    "KXHttpServerPrivatePreviewKey";
inline constexpr char kPrivatePreviewOn[] = "1";
inline constexpr char kAccessKeyVariable[] = "KXHttpServerAccessKey";
inline constexpr char kAccessKeyParameter[] = "pagehost-key";
inline constexpr char kAccessKeyCookie[] = "pagehost-key";
// A key is kAccessKeyShortest to kAccessKeyLongest characters, each an
// ASCII letter, a digit, "-" or "_" (so that it stands in a URL and a
// cookie as it is). A drawn key is 22 of them, base64url of 16 bytes.
inline constexpr std::size_t kAccessKeyShortest = 22;
inline constexpr std::size_t kAccessKeyLongest = 128;
constexpr bool isUsableAccessKey(std::string_view key) {
  if (key.size() < kAccessKeyShortest || key.size() > kAccessKeyLongest) {
    return false;
  }
  for (const char c : key) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '_') return false;
  }
  return true;
}

// --- The messages: broadcast signals on the user's session bus, with no
// destination, body "ssa{sv}" = (name, sender object, user info).
inline constexpr char kBusObjectPath[] = "/kx/DistributedNotification";
inline constexpr char kBusInterface[] = "kx.DistributedNotification";
inline constexpr char kBusMember[] = "Notification";
inline constexpr char kBusSignature[] = "ssa{sv}";

// A message's name is a fixed word, kNameSeparator and the pair key;
// kMissingPairKey stands in the pair key's place when the host gave none.
inline constexpr char kRecvName[] = "KXServerRecvName";  // host to pagehost
inline constexpr char kSendName[] = "KXServerSendName";  // pagehost to host
inline constexpr char kNameSeparator[] = "_";
inline constexpr char kMissingPairKey[] = "(null)";

// Host to pagehost; sender object: the host's identifier. Types compare
// without regard to letter case.
inline constexpr char kRecvMsgType[] = "KXServerRecvMsgType";
inline constexpr char kRecvMsgTypeExit[] = "KXServerRecvMsgTypeExit";
inline constexpr char kRecvMsgTypeNewFolder[] = "KXServerRecvMsgTypeNewFolder";
inline constexpr char kRecvMsgNewFolderValue[] =
    "KXServerRecvMsgNewFolderValue";  // text

// pagehost to host, after every successful start of its server; sender
// object: kPagehostProgram.
inline constexpr char kSendMsgType[] = "KXServerSendMsgType";
inline constexpr char kSendMsgTypePort[] = "KXServerSendMsgTypePort";
inline constexpr char kSendMsgPortValue[] =
    "KXServerSendMsgPortValue";  // 16-bit unsigned ("q")
inline constexpr char kSendMsgFolderValue[] =
    "KXServerSendMsgFolderValue";  // text, only when not empty
inline constexpr char kSendMsgAccessKeyValue[] =
    "KXServerSendMsgAccessKeyValue";  // text, only in a private preview

// pagehost's exit status when it quits in order (exit message, host gone,
// SIGTERM or SIGINT).
inline constexpr int kPagehostDone = 0;

}  // namespace pagebook::protocol
