// The e-ink panel: its framebuffer memory (dev/fb0), its driver's requests,
// and what it shows after each refresh (devsim/panel.raw, 16-bit pixels;
// each refresh's rectangle is also appended to devsim/panel.frames).
#pragma once

#include <cstdint>

namespace sim {

// Reads devsim/panel ("W H BPP"); 600 x 800 x 16 when it holds none.
void PowerOnPanel();

int PanelWidth();
int PanelHeight();
int PanelBpp();

// Size of the framebuffer memory the panel's geometry asks for.
uint64_t FramebufferBytes();

// The driver's requests on /dev/fb0: the screen information and the
// rectangle refreshes (arg: a record), or the requests with an integer
// argument. Logged in log/eink and log/events. -1 with ENOTTY for others.
int PanelRequest(unsigned long request, void *arg);
int PanelRequest(unsigned long request, int value);

}  // namespace sim
