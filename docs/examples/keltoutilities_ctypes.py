#!/usr/bin/env python3
"""KeltoUtilities from Python through ctypes and the C names of
<KeltoUtilities/keltoutilities.h>: a keychain, a store-or-replace, a lookup.

usage: keltoutilities_ctypes.py [PATH_OF_libKeltoUtilities.so]
(run by the tests against the built and the installed library)."""
import ctypes
import ctypes.util
import sys

path = sys.argv[1] if len(sys.argv) > 1 else ctypes.util.find_library("KeltoUtilities")
lib = ctypes.CDLL(path or "libKeltoUtilities.so.1")

OSStatus, UInt32 = ctypes.c_int32, ctypes.c_uint32
Ref = ctypes.c_void_p
errSecSuccess = 0

lib.kelto_SecKeychainCreate.argtypes = [ctypes.c_char_p, UInt32, ctypes.c_char_p, ctypes.c_ubyte, ctypes.c_void_p,
                                        ctypes.POINTER(Ref)]
lib.kelto_SecKeychainCreate.restype = OSStatus
lib.kelto_KeychainSetGenericPassword.argtypes = [Ref, UInt32, ctypes.c_char_p, UInt32, ctypes.c_char_p, UInt32,
                                                 ctypes.c_char_p, ctypes.c_void_p, ctypes.POINTER(Ref)]
lib.kelto_KeychainSetGenericPassword.restype = OSStatus
lib.kelto_SecKeychainFindGenericPassword.argtypes = [Ref, UInt32, ctypes.c_char_p, UInt32, ctypes.c_char_p,
                                                     ctypes.POINTER(UInt32), ctypes.POINTER(ctypes.c_void_p),
                                                     ctypes.POINTER(Ref)]
lib.kelto_SecKeychainFindGenericPassword.restype = OSStatus
lib.kelto_SecKeychainItemFreeContent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
lib.kelto_SecKeychainDelete.argtypes = [Ref]
lib.kelto_CFRelease.argtypes = [Ref]
lib.kelto_LastErrorMessage.restype = ctypes.c_char_p


def check(status):
    if status != errSecSuccess:
        raise RuntimeError(lib.kelto_LastErrorMessage().decode())


keychain = Ref()
password = b"python password"
check(lib.kelto_SecKeychainCreate(b"memory:ctypes", len(password), password, 0, None, ctypes.byref(keychain)))


def store(service, account, secret):
    """Stores or replaces the secret of (service, account) in one call."""
    check(lib.kelto_KeychainSetGenericPassword(keychain, len(service), service, len(account), account, len(secret),
                                               secret, None, None))


def lookup(service, account):
    length, data = UInt32(), ctypes.c_void_p()
    check(lib.kelto_SecKeychainFindGenericPassword(keychain, len(service), service, len(account), account,
                                                   ctypes.byref(length), ctypes.byref(data), None))
    try:
        return ctypes.string_at(data, length.value)
    finally:
        lib.kelto_SecKeychainItemFreeContent(None, data)


store(b"example.org", b"alice", b"first")
store(b"example.org", b"alice", b"second")
print("alice:", lookup(b"example.org", b"alice").decode())
try:
    lookup(b"example.org", b"bob")
except RuntimeError as error:
    print("bob:", error)
lib.kelto_SecKeychainDelete(keychain)
lib.kelto_CFRelease(keychain)
