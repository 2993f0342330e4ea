; A DOS program that never ends and never touches the line: the tests use it
; for a DOS transfer program that hangs. It waits in HLT, so DOSBox idles.
; Built with: nasm -f bin hang.asm -o HANG.COM
bits 16
cpu 8086
org 100h
        sti
forever:
        hlt
        jmp forever
