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
//
// A service also has a standing stopper: a thread attached as a daemon
// before main is called, which waits on an event for a stop to carry out.
// DestroyJavaVM does not wait for a daemon thread, so it stays usable while
// DestroyJavaVM waits for the application's own threads (main has returned,
// a server runs on): a stop then still reaches the VM, without an attach
// during the destruction. Once DestroyJavaVM has returned it makes no VM
// call again; one that it is making then keeps the library mapped (HotSpot
// holds such a thread in the VM for ever).
#pragma once
#include <jni.h>

namespace kv {

bool StopApplication();
void ReleaseJvm();

// System.exit(0) on the given (calling thread's) environment: normally it
// does not come back. False, reported, when it could not be called.
bool CallSystemExit(JNIEnv* env);

// What the standing stopper does with a stop handed to it (exitOnly: the
// System.exit after a stop's time-out); true when the stop call was made.
using StopWork = bool (*)(JNIEnv* env, bool exitOnly);
// Starts the standing stopper and returns once it is attached (or could not
// be: stops then attach when they come, as in any other run).
void StartStandingStopper(StopWork work);
enum class HandedStop {
    NotTaken,  // no standing stopper, it is busy with another stop, or the VM is gone
    Done,      // the work returned true
    Failed,    // the work returned false, or the VM ended before it began
};
// Hands a stop to the standing stopper and waits until its work returns
// (a System.exit that ends the process never does).
HandedStop HandStopToStopper(bool exitOnly);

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
