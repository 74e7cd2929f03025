// cmdline.h
#ifndef CMDLINE_H
#define CMDLINE_H
#endif
