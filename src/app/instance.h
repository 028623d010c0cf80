// One instance that receives later starts: with the single-instance rule
// (multiple-instances 0) and forward-arguments 1, a second start hands its
// working directory and arguments to the running instance over the
// platform's instance channel and ends; the running instance's listener
// thread gives them to org.kelvora.Instance in the VM (the API jar the
// application puts on its class path), or, without that class, to the
// trace.
#pragma once

namespace kv {

enum class InstanceStart {
    Run,        // this process runs the application
    Forwarded,  // the running instance took the arguments: end with 0
    Refused,    // another instance runs ("already running" reported): end with 0
};

// The single-instance rule for the application's arguments (argv[0] the
// first of them); a first instance that forwards starts its listener here.
InstanceStart ClaimInstance(int argc, char** argv);

// The Java class and method that take what arrives.
constexpr const char* kInstanceClass = "org/kelvora/Instance";
constexpr const char* kInstanceMethod = "deliver";
constexpr const char* kInstanceSignature = "(Ljava/lang/String;[Ljava/lang/String;)V";

// How long a later start waits for the channel (the first instance may be
// starting: it holds the mutex before its channel is open) and for the
// instance's answer; how long the instance waits for a message's bytes.
constexpr unsigned kConnectWaitMs = 5000;
constexpr unsigned kAnswerWaitMs = 10000;
constexpr unsigned kMessageWaitMs = 5000;

}  // namespace kv
