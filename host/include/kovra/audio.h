// The signal-object part of the host API: the header of signal objects, the
// audio chain's entry points and the perform routine's signature
// (docs/host-audio.md).
//
//  * dsp64, bound with A_CANT, is called by the host with its declared
//    signature: `void fn(Obj* x, t_object* dsp64, short* count,
//    double samplerate, long maxvectorsize, long flags)`. count holds one
//    connection count per signal inlet (those of z_dsp_setup, left to right),
//    then one per signal outlet.
//  * From there the object adds its perform routines with
//    `object_method(dsp64, gensym("dsp_add64"), x, perform, flags, userparam)`.
//  * A perform routine (t_perfroutine64) runs on the audio thread once per
//    block: input vectors, their count, output vectors, their count, the
//    number of frames, and the flags and user parameter given to dsp_add64.
//    An input vector may be the same memory as an output vector.
#pragma once

// The signal-object header, first member of every signal object's record.
struct t_pxobject {
    t_object z_ob;
    long z_in;          // the inlet of the current message (proxy_getinlet reads it)
    void* z_proxy;
    long z_disabled;    // non-zero: the perform routine writes zeros
    short z_count;      // number of signal inlets
    short z_misc;
};

typedef void (*t_perfroutine64)(t_object* x, t_object* dsp64, double** ins, long numins,
                                double** outs, long numouts, long sampleframes, long flags,
                                void* userparam);

// Marks the class as a signal class.
KOVRA_HOST_API void class_dspinit(t_class* c);
// Declares the object's signal inlets (the leftmost and nsignals - 1 proxies);
// numbers arriving there come as int and float with proxy_getinlet set.
KOVRA_HOST_API void z_dsp_setup(t_pxobject* x, long nsignals);
// Takes the object out of the audio chain; returns once the audio thread can no
// longer call its perform routines.
KOVRA_HOST_API void z_dsp_free(t_pxobject* x);
// The sample rate: the chain's, or the configured one while audio is off; never 0.
KOVRA_HOST_API double sys_getsr(void);
// The block size in frames.
KOVRA_HOST_API long sys_getblksize(void);
// Non-zero while the audio chain is built (between "dsp on" and "dsp off").
KOVRA_HOST_API long sys_getdspstate(void);
