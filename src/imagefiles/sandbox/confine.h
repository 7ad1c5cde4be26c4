#pragma once

#include <QString>
#include <QtGlobal>

#include <cstdint>

// What a decoding template does to itself before it starts any decoding process, and what each
// process it forks adds before it reads a byte of its file: neither keeps a way to reach the file
// system, the network or other processes, and each process's limits are hard.
namespace picunite::imagefiles::sandbox {

// The threads a decoding process may run at once, itself included.
inline constexpr int MaxThreads = 64;

// no_new_privs, no core dumps, no file writes, few descriptors, Landlock without any file or
// network access where the kernel has it (of at most ABI `landlockAbiLimit`, -1: the kernel's),
// and a seccomp filter that allows what decoding needs and, besides, fork, wait and the setting
// of limits. An open() is refused with EACCES and marks the process as violated(); a socket, an
// exec, ptrace or a signal to another process ends the process. Returns the Confined* bits of
// protocol.h, or 0 with `why` set when the kernel refuses the filter.
std::uint32_t confineTemplate(int landlockAbiLimit, QString &why);

// In a process just forked from the template: hard limits (CPU seconds, address space in all,
// 16 descriptors, and MaxThreads threads where a user namespace of its own can be had, then
// `threadsBounded`), then the strict filter: no fork, no limit raised, fcntl without signals.
// False when the filter could not be loaded: the process must end.
bool confineDecodingProcess(quint64 cpuSeconds, quint64 addressSpace, bool &threadsBounded);

// Whether a forbidden call was refused.
bool violated();

// Only before the confinement: it reads /proc.
quint64 addressSpaceInUse();

} // namespace picunite::imagefiles::sandbox
