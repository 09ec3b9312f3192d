#!/usr/bin/python3
"""Marks every RandR output of the X server in $DISPLAY as a built-in panel.

A laptop's X server gives its panel's output the RandR property ConnectorType = "Panel" (or a
name such as eDP-1); Xvfb's one output is called "screen" and has no ConnectorType, so a
desktop that tells the built-in panel from external displays takes it for an external one.
This sets ConnectorType (an ATOM, format 32) to "Panel" on each output, through libX11 and
libXrandr (ctypes; no module beyond the standard library), prints the outputs it marked, and
then stays connected until it is killed: an X server started without -noreset resets when its
last client leaves, and a reset drops every property a client set on an output.
"""

import ctypes
import ctypes.util
import os
import signal
import sys

XA_ATOM = 4
PROP_MODE_REPLACE = 0


class ScreenResources(ctypes.Structure):
    _fields_ = [
        ("timestamp", ctypes.c_ulong),
        ("config_timestamp", ctypes.c_ulong),
        ("ncrtc", ctypes.c_int),
        ("crtcs", ctypes.POINTER(ctypes.c_ulong)),
        ("noutput", ctypes.c_int),
        ("outputs", ctypes.POINTER(ctypes.c_ulong)),
        ("nmode", ctypes.c_int),
        ("modes", ctypes.c_void_p),
    ]


class OutputInfo(ctypes.Structure):
    # Only the leading fields up to the name are read.
    _fields_ = [
        ("timestamp", ctypes.c_ulong),
        ("crtc", ctypes.c_ulong),
        ("name", ctypes.c_char_p),
    ]


def main():
    display_name = os.environ.get("DISPLAY", "").encode()
    x11 = ctypes.CDLL("libX11.so.6")
    xrandr = ctypes.CDLL("libXrandr.so.2")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    xrandr.XRRGetScreenResourcesCurrent.restype = ctypes.POINTER(ScreenResources)
    xrandr.XRRGetScreenResourcesCurrent.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xrandr.XRRFreeScreenResources.argtypes = [ctypes.POINTER(ScreenResources)]
    xrandr.XRRGetOutputInfo.restype = ctypes.POINTER(OutputInfo)
    xrandr.XRRGetOutputInfo.argtypes = [
        ctypes.c_void_p, ctypes.POINTER(ScreenResources), ctypes.c_ulong]
    xrandr.XRRFreeOutputInfo.argtypes = [ctypes.POINTER(OutputInfo)]
    xrandr.XRRChangeOutputProperty.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
        ctypes.c_int, ctypes.c_void_p, ctypes.c_int]

    display = x11.XOpenDisplay(display_name)
    if not display:
        sys.exit("panel_output: cannot open display %r" % display_name.decode())
    resources = xrandr.XRRGetScreenResourcesCurrent(display, x11.XDefaultRootWindow(display))
    if not resources or resources.contents.noutput < 1:
        sys.exit("panel_output: the X server lists no RandR output")
    connector_type = x11.XInternAtom(display, b"ConnectorType", 0)
    panel = (ctypes.c_ulong * 1)(x11.XInternAtom(display, b"Panel", 0))
    marked = []
    for i in range(resources.contents.noutput):
        output = resources.contents.outputs[i]
        xrandr.XRRChangeOutputProperty(display, output, connector_type, XA_ATOM, 32,
                                       PROP_MODE_REPLACE, panel, 1)
        info = xrandr.XRRGetOutputInfo(display, resources, output)
        marked.append(info.contents.name.decode() if info else str(output))
        if info:
            xrandr.XRRFreeOutputInfo(info)
    x11.XSync(display, 0)
    xrandr.XRRFreeScreenResources(resources)
    print("panel_output: ConnectorType Panel on " + " ".join(marked), flush=True)
    signal.pause()


if __name__ == "__main__":
    main()
