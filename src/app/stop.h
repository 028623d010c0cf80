// Stopping the application from outside it, and releasing the VM at the end
// of a run.
//
// Stop work (StopApplication and the attached form of InvokeApplication) and
// ReleaseJvm are kept apart so that a stop never uses a VM that is being or
// has been destroyed:
//  - a stopper attaches only under the VM lock and only while the VM is
//    usable (created and not yet being released), and counts itself active
//    until it has detached again;
//  - ReleaseJvm first marks the VM unusable under the same lock, so no new
//    stopper gets in, then waits until no stopper is active before it
//    destroys the VM and unloads the library.
// The lock is held only around the attach, never across a Java call, so a
// stop's System.exit or a long second call of main cannot block anyone on it.
// ReleaseJvm's wait for active stoppers is what DestroyJavaVM does anyway
// for attached threads; doing it here also keeps the library mapped until
// the stopper has left it.
#pragma once
#include <jni.h>

namespace kv {

bool StopApplication();
void ReleaseJvm();

enum class StopperAttach {
    NoVm,      // no usable VM (not created yet, or being released): nothing reported
    Refused,   // AttachCurrentThread failed: 1712 reported
    Attached,  // *env is the calling thread's; call DetachStopperThread later
};
// Attaches the calling thread as "Kelvora stopper thread" (version: the
// minimum Java version value when it is a JNI version the loaded VM supports,
// else JNI_VERSION_1_2, so the VM always honours the name). Another name
// serves other work that attaches from outside the VM the same way (the
// instance listener).
StopperAttach AttachStopperThread(JNIEnv** env, const char* name = nullptr);
void DetachStopperThread();

// True once ReleaseJvm has begun: the application's own run is over, so a
// stop that finds no VM has nothing left to stop.
bool VmReleaseStarted();

// Makes the VM usable again after a release (tests only: a process releases
// its VM once).
void ResetVmRelease();

}  // namespace kv
