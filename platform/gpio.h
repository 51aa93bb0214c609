// The board's GPIO library, as the agent calls it.
//
// On the board these are the wiringPi library's own functions; elsewhere the
// simulated board (sim_board.h) supplies them. Pin numbers are wiringPi pin
// numbers.
#pragma once

extern "C" {

// 0 on success, -1 on failure. Must run once before any other call.
int wiringPiSetup(void);
// mode: 0 input, 1 output, 2 hardware PWM output.
void pinMode(int pin, int mode);
// pud: 0 off, 1 pull-down, 2 pull-up.
void pullUpDnControl(int pin, int pud);
void digitalWrite(int pin, int value);
int digitalRead(int pin);
// Per-pin in this board's port: the pin comes first.
void pwmSetClock(int pin, int divisor);
void pwmSetRange(int pin, unsigned int range);
void pwmWrite(int pin, int value);
int softPwmCreate(int pin, int initial, int range);
void softPwmWrite(int pin, int value);

}  // extern "C"

inline constexpr int GPIO_INPUT = 0;
inline constexpr int GPIO_OUTPUT = 1;
inline constexpr int GPIO_PWM_OUTPUT = 2;
inline constexpr int GPIO_PUD_UP = 2;
