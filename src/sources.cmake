# Explicit source lists, one per subsystem, so a review shows what was added.
set (KTR_PROCESSOR_SOURCES
    src/Processor.cpp
    src/Bypass.cpp
    src/LookaheadChange.cpp
    src/Monitor.cpp)

set (KTR_DSP_SOURCES
    src/dsp/VectorKernels.cpp
    src/dsp/VectorKernelsAvx2.cpp
    src/dsp/Oversampler.cpp
    src/dsp/Equiripple.cpp
    src/dsp/GuardBandFilter.cpp
    src/dsp/Limiter.cpp
    src/dsp/ColorStage.cpp
    src/dsp/Loudness.cpp)

set (KTR_UI_SOURCES
    src/ui/Look.cpp
    src/ui/Controls.cpp
    src/ui/VuMeter.cpp
    src/ui/Faceplate.cpp
    src/ui/PresetDisplay.cpp)

set (KTR_EDITOR_SOURCES
    src/Editor.cpp
    src/editor/GrHistory.cpp
    src/editor/Readout.cpp
    src/editor/ListenWarning.cpp
    src/editor/LoudnessColumn.cpp)

set (KTR_SOURCES
    ${KTR_PROCESSOR_SOURCES}
    ${KTR_DSP_SOURCES}
    ${KTR_UI_SOURCES}
    ${KTR_EDITOR_SOURCES})
