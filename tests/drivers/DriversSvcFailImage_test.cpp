// A driver image for the service tests whose DriverEntry fails: it creates
// nothing and answers STATUS_UNSUCCESSFUL, as a driver does that finds no
// hardware it can use. Built as "DriversSvcFail.sys"; a test copies it into
// its working directory as "NxCom.sys".
#include "NtKernel.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    (void)DriverObject;
    (void)RegistryPath;
    return STATUS_UNSUCCESSFUL;
}
