/* A display with power management, for the desktop suite (desktops.sh): preloaded into a
 * desktop's power manager, it answers libXext's DPMS calls as an X server whose screens
 * support DPMS would, in place of the headless X server, which has no DPMS extension.
 * Nothing reaches a display: the state lives in this process, and each call that changes
 * it is written to stderr (the manager's log), so a reader sees what the manager asked.
 *
 * Types as <X11/extensions/dpms.h> declares them: Bool and Status are int, CARD16 is an
 * unsigned 16-bit value, BOOL an unsigned char; the display is never read. */
#include <stdio.h>

typedef struct Display Display;
typedef unsigned short Card16;
typedef unsigned char Bool8;

/* An X server's defaults: power management on, 10 minutes to each state, the screen on
 * (DPMSModeOn 0, Standby 1, Suspend 2, Off 3). */
static int enabled = 1;
static Card16 standbyAfter = 600, suspendAfter = 600, offAfter = 600;
static Card16 level = 0;

int DPMSQueryExtension(Display *display, int *eventBase, int *errorBase) {
  (void)display;
  *eventBase = 0;
  *errorBase = 0;
  return 1;
}

int DPMSGetVersion(Display *display, int *major, int *minor) {
  (void)display;
  *major = 1;
  *minor = 1;
  return 1;
}

int DPMSCapable(Display *display) {
  (void)display;
  return 1;
}

int DPMSSetTimeouts(Display *display, Card16 standby, Card16 suspend, Card16 off) {
  (void)display;
  standbyAfter = standby;
  suspendAfter = suspend;
  offAfter = off;
  fprintf(stderr, "dpms-standin: timeouts %u %u %u\n", standby, suspend, off);
  return 1;
}

int DPMSGetTimeouts(Display *display, Card16 *standby, Card16 *suspend, Card16 *off) {
  (void)display;
  *standby = standbyAfter;
  *suspend = suspendAfter;
  *off = offAfter;
  return 1;
}

int DPMSEnable(Display *display) {
  (void)display;
  enabled = 1;
  fprintf(stderr, "dpms-standin: enabled\n");
  return 1;
}

int DPMSDisable(Display *display) {
  (void)display;
  enabled = 0;
  fprintf(stderr, "dpms-standin: disabled\n");
  return 1;
}

int DPMSForceLevel(Display *display, Card16 newLevel) {
  (void)display;
  /* The server refuses a level while power management is off (BadMatch, reported
   * asynchronously): the level stays. */
  if (enabled) level = newLevel;
  fprintf(stderr, "dpms-standin: force level %u%s\n", newLevel, enabled ? "" : " (refused: disabled)");
  return 1;
}

int DPMSInfo(Display *display, Card16 *powerLevel, Bool8 *state) {
  (void)display;
  *powerLevel = level;
  *state = (Bool8)enabled;
  return 1;
}
