/*
 * Applies the single-instance rule at start-up and carries a later start's directory and arguments
 * into the process that already runs. The process that gets the instance mutex opens a channel and
 * starts the Listen thread; one that finds the mutex taken sends a single message and waits for a
 * one-byte answer. Listen serves one client at a time: it reads the message, answers, closes the
 * connection and then calls into Java. Mutex and channel both take their name from
 * MainClassSlash(), so the main class must be set before ClaimInstance runs.
 */
#include "app/instance.h"

#include <vector>

#include "app/invoke.h"
#include "app/stop.h"
#include "common/instance_message.h"
#include "platform/platform.h"
#include "report/report.h"
#include "report/trace.h"
#include "state/run.h"
#include "state/settings.h"

namespace kv {

namespace {

constexpr const char* kListenerThreadName = "Kelvora instance listener";

// The later start: its message to the running instance and the answer.
bool ForwardToRunningInstance(int argc, char** argv) {
    const std::vector<unsigned char> message = EncodeInstanceMessage(StartDirectory(), argc, argv);
    if (message.empty()) {
        KV_TRACE("forwarding: the arguments are too large to forward");
        return false;
    }
    plat::Handle connection = plat::ConnectInstanceChannel(MainClassSlash(), kConnectWaitMs);
    if (!connection) {
        KV_TRACE("forwarding: no running instance listens (error %u)", static_cast<unsigned>(plat::LastError()));
        return false;
    }
    // The steps stop at the first failure, and answer starts at 0, so only an accepted byte that
    // was really read counts. It confirms that the message arrived whole, not that Java has
    // handled it.
    unsigned char answer = 0;
    const bool sent = plat::ChannelWrite(connection, message.data(), static_cast<uint32_t>(message.size())) &&
                      plat::ChannelRead(connection, &answer, 1, kAnswerWaitMs) && answer == kInstanceMessageAccepted;
    plat::CloseChannel(connection);
    KV_TRACE("forwarding: %d argument(s) %s", argc, sent ? "handed to the running instance" : "not taken");
    return sent;
}

// A message read whole from a client; false (and nothing read further) when
// it is not one.
bool ReceiveMessage(plat::Handle connection, InstanceMessage* message) {
    unsigned char header[kInstanceHeaderSize];
    uint32_t count = 0;
    uint32_t bodyLength = 0;
    if (!plat::ChannelRead(connection, header, sizeof header, kMessageWaitMs) ||
        !ReadInstanceHeader(header, sizeof header, &count, &bodyLength))
        return false;
    // The header must pass ReadInstanceHeader before its length sizes this buffer. Header and body
    // each get their own kMessageWaitMs.
    std::vector<unsigned char> body(bodyLength);
    return plat::ChannelRead(connection, body.data(), bodyLength, kMessageWaitMs) &&
           DecodeInstanceBody(count, body.data(), body.size(), message);
}

void TraceMessage(const InstanceMessage& message) {
    if (!TraceOn()) return;
    TraceLine("forwarded start: directory %s, %u argument(s)", message.workingDirectory.c_str(),
              static_cast<unsigned>(message.arguments.size()));
    for (std::size_t i = 0; i < message.arguments.size(); ++i)
        TraceLine("forwarded argument %u: %s", static_cast<unsigned>(i), message.arguments[i].c_str());
}

// Hands a message to org.kelvora.Instance once the VM is usable. False when
// the class is not there or the call failed.
bool DeliverToJava(JNIEnv* env, const InstanceMessage& message) {
    jclass api = env->FindClass(kInstanceClass);
    // A failed FindClass leaves an exception pending, and most JNI calls are not allowed until it
    // is cleared.
    if (!api || env->ExceptionCheck()) {
        env->ExceptionClear();
        KV_TRACE("forwarded start: %s is not on the class path", kInstanceClass);
        return false;
    }
    jmethodID deliver = env->GetStaticMethodID(api, kInstanceMethod, kInstanceSignature);
    // Looked up only when the method was found, because a missing method leaves an exception
    // pending.
    jclass stringClass = deliver ? env->FindClass("java/lang/String") : nullptr;
    if (!deliver || !stringClass || env->ExceptionCheck()) {
        env->ExceptionClear();
        KV_TRACE("forwarded start: %s has no method %s%s", kInstanceClass, kInstanceMethod, kInstanceSignature);
        return false;
    }
    const jsize count = static_cast<jsize>(message.arguments.size());
    // With no arguments this is an empty array, not null.
    jobjectArray array = env->NewObjectArray(count, stringClass, nullptr);
    if (!array || env->ExceptionCheck()) {
        env->ExceptionClear();
        return false;
    }
    for (jsize i = 0; i < count; ++i) {
        jstring text = ToJavaString(env, message.arguments[static_cast<std::size_t>(i)].c_str());
        if (!text) {
            env->ExceptionClear();
            return false;
        }
        // The index stays below count and the element is a String, so neither exception this call
        // can throw arises.
        env->SetObjectArrayElement(array, i, text);
    }
    jstring directory = ToJavaString(env, message.workingDirectory.c_str());
    if (!directory) {
        env->ExceptionClear();
        return false;
    }
    env->CallStaticVoidMethod(api, deliver, directory, array);
    if (env->ExceptionCheck()) {
        // The application's listener threw: shown as the VM shows an
        // uncaught exception, and the listener goes on.
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
    // Also true after the Java method threw, since the message did reach it.
    return true;
}

void Deliver(const InstanceMessage& message) {
    TraceMessage(message);
    // Repeats until the thread attaches, is refused or the VM is being released. Listen waits here
    // meanwhile, so further clients are not served. The thread attaches anew for each message and
    // is detached while it waits for clients.
    for (;;) {
        JNIEnv* env = nullptr;
        const StopperAttach attach = AttachStopperThread(&env, kListenerThreadName);
        if (attach == StopperAttach::Attached) {
            if (DeliverToJava(env, message)) KV_TRACE("forwarded start: handed to %s", kInstanceClass);
            DetachStopperThread();
            return;
        }
        if (attach == StopperAttach::Refused || VmReleaseStarted()) return;
        plat::SleepMs(50);  // the VM is still being created
    }
}

void Listen(void* channel) {
    for (;;) {
        plat::Handle connection = plat::AcceptInstanceClient(channel);
        if (!connection) {
            KV_TRACE("forwarding: the channel failed (error %u); later starts are no longer taken",
                     static_cast<unsigned>(plat::LastError()));
            return;
        }
        InstanceMessage message;
        const bool whole = ReceiveMessage(connection, &message);
        // Answered before Deliver, which can wait for the VM or for a slow Java method longer than
        // the sender's kAnswerWaitMs. A malformed message gets no answer, so its sender reports
        // that the application is already running.
        if (whole) plat::ChannelWrite(connection, &kInstanceMessageAccepted, 1);
        plat::CloseChannel(connection);
        if (whole) Deliver(message);
        else KV_TRACE("forwarding: a malformed message was dropped");
    }
}

}  // namespace

InstanceStart ClaimInstance(int argc, char** argv) {
    // Returns before the mutex is touched, so forward-arguments has no effect when several
    // instances are allowed.
    if (SettingFlag(kMultipleInstances)) return InstanceStart::Run;
    const bool forward = SettingFlag(kForwardArguments);
    if (plat::AcquireInstanceMutex(MainClassSlash()) == plat::InstanceResult::AlreadyRunning) {
        // A forward that fails for whatever reason ends like a start without forwarding: reported
        // and refused.
        if (forward && ForwardToRunningInstance(argc, argv)) return InstanceStart::Forwarded;
        ReportError(SettingText(kMsgAlreadyRunning));
        return InstanceStart::Refused;
    }
    if (!forward) return InstanceStart::Run;
    plat::Handle channel = plat::OpenInstanceChannel(MainClassSlash());
    if (!channel) {
        KV_TRACE("forwarding: the channel cannot be opened (error %u); later starts are refused",
                 static_cast<unsigned>(plat::LastError()));
        return InstanceStart::Run;
    }
    // The listener and its channel stay until the process ends.
    if (!plat::StartThread(Listen, channel)) {
        // Without a thread nobody else uses the channel, so it is closed here; once Listen runs,
        // the handle belongs to it.
        plat::CloseInstanceChannel(channel);
        KV_TRACE("forwarding: no listener thread (error %u)", static_cast<unsigned>(plat::LastError()));
        return InstanceStart::Run;
    }
    KV_TRACE("forwarding: listening for later starts");
    return InstanceStart::Run;
}

}  // namespace kv
