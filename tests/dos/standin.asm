; A DOS transfer program for the tests: it stands in for the DOS HSLINK.EXE
; that a neighbour's node runs, so that two PALVO nodes can exchange mail with
; a real DOS program under DOSBox at both ends.
;
;   HSLINK -p<n> [@<list>] -u<dir> -s<size> -o -lf<log>
;
; It drives the UART of COM<n> itself (polled, 115200 bit/s, FIFO on), sends
; every file listed in <list> while it receives the other side's files into
; <dir>, and writes one log line per file:
;   <status> <DOS path> size=<n>
; with h/H for a file sent/received, e/E for one refused, l/L for one cut off
; by the lost carrier. Errorlevel 0 when every file went through; 1 when a
; file was refused; 2, 3, 4 when the run was cut off by the carrier, by
; silence, by a bad frame.
;
; Its own protocol, the same at both ends, full duplex: frames
;   SOH type len(2, low first) payload(len <= 1024) c0 c1
; with a Fletcher-16 (end-around carry) over type, len and payload.
;   'H' hello (payload: 1 when the other side has been heard), sent every
;       second until each side hears the other
;   'F' file (size, 4 bytes, then the name)   'D' data   'Z' end of file
;   'A' answer to a file (1 stored, 0 refused) 'Q' all my files answered
;   'K' keep-alive after 5 seconds with nothing else to send
; A received file is written under a temporary name and renamed when it is
; whole; one cut off is deleted. The line (TCP behind DOSBox's modem) is taken
; to be error-free once both sides hear each other: a bad frame there ends the
; run. The carrier dropping, or 60 seconds without a frame, ends it too.
;
; Built with: nasm -f bin standin.asm -o HSLINK.EXE

bits 16
cpu 8086

SOH             equ 01h
MAX_PAYLOAD     equ 1024
MAX_FILES       equ 100
LIST_SIZE       equ 8192
PATH_SIZE       equ 128
STACK_SIZE      equ 1024

TICKS_HELLO     equ 18          ; about one second of BIOS ticks
TICKS_KEEPALIVE equ 91          ; five seconds
TICKS_SILENCE   equ 1092        ; sixty seconds
TICKS_DRAIN     equ 36          ; two seconds for the transmitter to empty
TICKS_LINGER    equ 2           ; a tenth of a second after the last byte
TICKS_CARRIER_GRACE equ 9       ; half a second of bytes still coming after a drop

; UART registers, offsets from the port's base
RBR equ 0
THR equ 0
DLL equ 0
IER equ 1
DLM equ 1
FCR equ 2
LCR equ 3
MCR equ 4
LSR equ 5
MSR equ 6
LCR_DLAB    equ 80h
LCR_8N1     equ 03h
FCR_ON_CLR  equ 07h             ; FIFOs on, both cleared
MCR_DTR_RTS_OUT2 equ 0Bh
LSR_DR      equ 01h
LSR_THRE    equ 20h
LSR_TEMT    equ 40h
MSR_DCD     equ 80h
FIFO_DEPTH  equ 16

; Errorlevels
EL_FAILED    equ 1              ; a file was refused or could not be read
EL_CARRIER   equ 2              ; the carrier dropped
EL_SILENCE   equ 3              ; nothing heard for a minute
EL_BAD_FRAME equ 4              ; a damaged or unexpected frame after the start

; ---- the EXE header --------------------------------------------------------
section header start=0
        db 'MZ'
        dw (32 + image_end - image_start) % 512               ; bytes in the last page
        dw (32 + image_end - image_start + 511) / 512         ; pages in the file
        dw 0                                    ; relocations
        dw 2                                    ; header paragraphs
        dw (bss_end - image_end + STACK_SIZE + 15) / 16   ; paragraphs needed beyond the image
        dw 0FFFFh
        dw 0                                    ; SS, relative to the image
        dw bss_end + STACK_SIZE                 ; SP
        dw 0                                    ; checksum
        dw start                                ; IP
        dw 0                                    ; CS
        dw 1Ch                                  ; relocation table
        dw 0                                    ; overlay
        times 32 - ($ - $$) db 0

section image start=32 vstart=0
image_start:

start:
        mov dx, ds                      ; the PSP
        mov ax, cs
        mov ds, ax
        mov es, ax
        cld
        mov di, image_end               ; DOS does not clear what lies past the image
        mov cx, bss_end - image_end
        xor al, al
        rep stosb
        mov [psp_seg], dx
        call parse_command_line
        call open_log
        call read_list
        call uart_init
        call now
        mov [last_heard], ax
        mov [last_sent], ax
        mov [last_hello], ax
        mov byte [hello_due], 1

main_loop:
        ; the carrier: once seen up, its drop ends the run
        mov dx, [uart]
        add dx, MSR
        in al, dx
        test al, MSR_DCD
        jz .no_carrier
        mov byte [carrier_seen], 1
        mov byte [carrier_down], 0
        jmp .receive
.no_carrier:
        ; what arrived before the drop is still taken: the run ends only once
        ; the carrier has stayed down for a moment
        cmp byte [carrier_seen], 0
        je .receive
        call now
        cmp byte [carrier_down], 0
        jne .down_since
        mov byte [carrier_down], 1
        mov [carrier_lost_at], ax
        jmp .receive
.down_since:
        sub ax, [carrier_lost_at]
        cmp ax, TICKS_CARRIER_GRACE
        jb .receive
        mov byte [end_code], EL_CARRIER
        jmp abort_run
.receive:
        mov cx, FIFO_DEPTH
.rx_next:
        mov dx, [uart]
        add dx, LSR
        in al, dx
        test al, LSR_DR
        jz .transmit
        mov dx, [uart]
        in al, dx
        push cx
        call rx_byte
        pop cx
        loop .rx_next
.transmit:
        mov ax, [tx_pos]
        cmp ax, [tx_len]
        jb .tx_send
        call next_frame
        jmp .timers
.tx_send:
        mov dx, [uart]
        add dx, LSR
        in al, dx
        test al, LSR_THRE
        jz .timers
        mov cx, FIFO_DEPTH
.tx_fill:
        mov si, [tx_pos]
        cmp si, [tx_len]
        jae .timers
        mov al, [tx_buf + si]
        mov dx, [uart]
        out dx, al
        inc word [tx_pos]
        loop .tx_fill
.timers:
        call now
        mov bx, ax
        sub bx, [last_heard]
        cmp bx, TICKS_SILENCE
        jb .hello_timer
        mov byte [end_code], EL_SILENCE
        jmp abort_run
.hello_timer:
        mov bx, ax
        sub bx, [last_hello]
        cmp bx, TICKS_HELLO
        jb .done_test
        mov [last_hello], ax
        mov byte [hello_due], 1
.done_test:
        cmp byte [sent_done], 0
        je main_loop
        cmp byte [got_done], 0
        je main_loop
        mov ax, [tx_pos]
        cmp ax, [tx_len]
        jb main_loop
        jmp finish_run

; ---- the end ---------------------------------------------------------------

; Waits (at most TICKS_DRAIN) until the transmitter has sent its last bit.
drain_transmitter:
        call now
        mov bx, ax
.wait:
        mov dx, [uart]
        add dx, LSR
        in al, dx
        test al, LSR_TEMT
        jnz .done
        call now
        sub ax, bx
        cmp ax, TICKS_DRAIN
        jb .wait
.done:
        ret

finish_run:
        call drain_transmitter
        ; DOSBox's modem passes bytes on once a millisecond: let it take the
        ; last ones before the program ends
        call now
        mov bx, ax
.linger:
        call now
        sub ax, bx
        cmp ax, TICKS_LINGER
        jb .linger
        call close_log
        mov al, [failed]
        mov ah, 4Ch
        int 21h

; The line is gone or silent: what was under way and what was never sent is
; logged as cut off; a reception's temporary file is removed.
abort_run:
        cmp byte [rx_active], 0
        je .sending
        call rx_discard
        call build_final_path
        mov si, final_path
        mov ax, [rx_count]
        mov dx, [rx_count + 2]
        mov bl, 'L'
        call log_line
.sending:
        mov bx, [tx_handle]
        or bx, bx
        jz .unsent
        mov ah, 3Eh
        int 21h
        mov word [tx_handle], 0
.unsent:
        mov ax, [cur_file]
        cmp ax, [file_count]
        jae .out
        mov bx, ax
        shl bx, 1
        mov si, [file_table + bx]
        mov ax, [tx_sent]
        mov dx, [tx_sent + 2]
        mov bl, 'l'
        call log_line
        mov word [tx_sent], 0
        mov word [tx_sent + 2], 0
        inc word [cur_file]
        jmp .unsent
.out:
        call close_log
        mov al, [end_code]
        mov ah, 4Ch
        int 21h

; ---- what goes out next ----------------------------------------------------

; Fills tx_buf with the next frame, or leaves it empty when there is nothing
; to send now.
next_frame:
        cmp byte [ack_pending], 0
        je .hello
        mov byte [ack_pending], 0
        mov al, [ack_value]
        mov [tx_buf + 4], al
        mov al, 'A'
        mov cx, 1
        jmp finish_frame
.hello:
        cmp byte [owe_hello], 0         ; the other side waits to learn it is heard
        jne .send_hello
        cmp byte [peer_hears], 0
        jne .files
        cmp byte [hello_due], 0
        je .nothing
.send_hello:
        mov byte [hello_due], 0
        mov al, [heard]
        mov byte [owe_hello], 0
        mov [tx_buf + 4], al
        mov al, 'H'
        mov cx, 1
        jmp finish_frame
.files:
        cmp byte [awaiting_ack], 0
        jne .keepalive
        cmp word [tx_handle], 0
        jne .data
        mov ax, [cur_file]
        cmp ax, [file_count]
        jae .all_sent
        jmp open_next_file
.data:
        mov ah, 3Fh
        mov bx, [tx_handle]
        mov cx, MAX_PAYLOAD
        mov dx, tx_buf + 4
        int 21h
        jc .end_of_file
        or ax, ax
        jz .end_of_file
        add [tx_sent], ax
        adc word [tx_sent + 2], 0
        mov cx, ax
        mov al, 'D'
        jmp finish_frame
.end_of_file:
        mov ah, 3Eh
        mov bx, [tx_handle]
        int 21h
        mov word [tx_handle], 0
        mov byte [awaiting_ack], 1
        mov al, 'Z'
        xor cx, cx
        jmp finish_frame
.all_sent:
        cmp byte [sent_done], 0
        jne .keepalive
        mov byte [sent_done], 1
        mov al, 'Q'
        xor cx, cx
        jmp finish_frame
.keepalive:
        call now
        sub ax, [last_sent]
        cmp ax, TICKS_KEEPALIVE
        jb .nothing
        mov al, 'K'
        xor cx, cx
        jmp finish_frame
.nothing:
        ret

; Opens the next listed file and sends its 'F' frame; a file that cannot be
; opened is logged refused and passed over.
open_next_file:
        mov bx, [cur_file]
        shl bx, 1
        mov si, [file_table + bx]
        mov word [tx_sent], 0
        mov word [tx_sent + 2], 0
        mov ax, 3D00h
        mov dx, si
        int 21h
        jnc .opened
        xor ax, ax
        xor dx, dx
        mov bl, 'e'
        call log_line
        mov byte [failed], EL_FAILED
        inc word [cur_file]
        ret
.opened:
        mov [tx_handle], ax
        mov bx, ax
        mov ax, 4202h                   ; the size: seek to the end, then back
        xor cx, cx
        xor dx, dx
        int 21h
        mov [tx_size], ax
        mov [tx_size + 2], dx
        mov [tx_buf + 4], ax
        mov [tx_buf + 6], dx
        mov ax, 4200h
        xor cx, cx
        xor dx, dx
        int 21h
        ; the name: what follows the last "\" or ":" of the path
        mov di, si
.scan:
        lodsb
        or al, al
        jz .named
        cmp al, '\'
        je .cut
        cmp al, ':'
        jne .scan
.cut:
        mov di, si
        jmp .scan
.named:
        mov si, di
        mov di, tx_buf + 8
        xor cx, cx
.copy:
        lodsb
        or al, al
        jz .sized
        cmp cx, 12
        jae .sized
        stosb
        inc cx
        jmp .copy
.sized:
        add cx, 4
        mov al, 'F'
        jmp finish_frame

; Frames the payload already in tx_buf+4: AL type, CX its length.
finish_frame:
        mov byte [tx_buf], SOH
        mov [tx_buf + 1], al
        mov [tx_buf + 2], cx
        push cx
        mov si, tx_buf + 1
        add cx, 3
        call fletcher
        pop cx
        mov di, cx
        mov [tx_buf + 4 + di], bl
        mov [tx_buf + 5 + di], bh
        add cx, 6
        mov [tx_len], cx
        mov word [tx_pos], 0
        call now
        mov [last_sent], ax
        ret

; Fletcher-16 with end-around carry over CX bytes at SI: BL c0, BH c1.
fletcher:
        xor bx, bx
        jcxz .done
.next:
        lodsb
        add bl, al
        adc bl, 0
        add bh, bl
        adc bh, 0
        loop .next
.done:
        ret

; ---- what comes in ---------------------------------------------------------

; One received byte in AL through the frame parser.
rx_byte:
        mov bl, [rx_state]
        cmp bl, 0
        jne .type
        cmp al, SOH
        jne .ret
        mov byte [rx_state], 1
.ret:
        ret
.type:
        cmp bl, 1
        jne .len_lo
        mov [rx_type], al
        mov byte [rx_state], 2
        ret
.len_lo:
        cmp bl, 2
        jne .len_hi
        mov [rx_len], al
        mov byte [rx_state], 3
        ret
.len_hi:
        cmp bl, 3
        jne .payload
        mov [rx_len + 1], al
        mov word [rx_got], 0
        cmp word [rx_len], MAX_PAYLOAD
        ja .resync
        mov byte [rx_state], 4
        cmp word [rx_len], 0
        jne .ret
        mov byte [rx_state], 5
        ret
.payload:
        cmp bl, 4
        jne .sum0
        mov di, [rx_got]
        mov [rx_buf + di], al
        inc di
        mov [rx_got], di
        cmp di, [rx_len]
        jb .ret
        mov byte [rx_state], 5
        ret
.sum0:
        cmp bl, 5
        jne .sum1
        mov [rx_sum], al
        mov byte [rx_state], 6
        ret
.sum1:
        mov [rx_sum + 1], al
        mov byte [rx_state], 0
        ; check over type, length and payload as they came
        mov al, [rx_type]
        mov [rx_hdr], al
        mov ax, [rx_len]
        mov [rx_hdr + 1], ax
        mov si, rx_hdr
        mov cx, 3
        call fletcher
        mov cx, [rx_len]
        mov si, rx_buf
        jcxz .checked
.more:
        lodsb
        add bl, al
        adc bl, 0
        add bh, bl
        adc bh, 0
        loop .more
.checked:
        cmp bx, [rx_sum]
        je dispatch_frame
        ; a bad frame before both sides hear each other is start-up noise
        cmp byte [peer_hears], 0
        je .resync
        mov byte [end_code], EL_BAD_FRAME
        jmp abort_run
.resync:
        mov byte [rx_state], 0
        ret

dispatch_frame:
        call now
        mov [last_heard], ax
        mov al, [rx_type]
        cmp al, 'H'
        je on_hello
        cmp byte [heard], 0             ; nothing but hellos before the start
        je .ignore
        cmp al, 'F'
        je on_file
        cmp al, 'D'
        je on_data
        cmp al, 'Z'
        je on_end
        cmp al, 'A'
        je on_answer
        cmp al, 'Q'
        je on_quit
.ignore:
        ret

on_hello:
        cmp byte [heard], 0
        jne .flag
        mov byte [heard], 1
        mov byte [owe_hello], 1         ; tell the other side at once
.flag:
        cmp byte [rx_buf], 1
        jne .ret
        mov byte [peer_hears], 1
.ret:
        ret

on_quit:
        mov byte [got_done], 1
        ret

on_answer:
        cmp byte [awaiting_ack], 0
        je .ret
        mov byte [awaiting_ack], 0
        mov bx, [cur_file]
        shl bx, 1
        mov si, [file_table + bx]
        mov ax, [tx_sent]
        mov dx, [tx_sent + 2]
        mov bl, 'h'
        cmp byte [rx_buf], 1
        je .log
        mov bl, 'e'
        mov byte [failed], EL_FAILED
.log:
        call log_line
        inc word [cur_file]
.ret:
        ret

on_file:
        cmp byte [rx_active], 0
        je .new
        mov byte [end_code], EL_BAD_FRAME
        jmp abort_run
.new:
        mov byte [rx_active], 1
        mov byte [rx_fail], 0
        mov word [rx_count], 0
        mov word [rx_count + 2], 0
        mov ax, [rx_buf]
        mov [rx_size], ax
        mov ax, [rx_buf + 2]
        mov [rx_size + 2], ax
        ; the name, made a safe upper-case DOS name
        mov cx, [rx_len]
        sub cx, 4
        jnc .has_name
        xor cx, cx
.has_name:
        cmp cx, 12
        jbe .short
        mov cx, 12
.short:
        mov si, rx_buf + 4
        mov di, rx_name
        jcxz .noname
.char:
        lodsb
        cmp al, 'a'
        jb .upper
        cmp al, 'z'
        ja .upper
        sub al, 20h
.upper:
        cmp al, '.'
        je .keep
        cmp al, '0'
        jb .bad
        cmp al, '9'
        jbe .keep
        cmp al, 'A'
        jb .bad
        cmp al, 'Z'
        jbe .keep
        cmp al, '_'
        je .keep
.bad:
        mov al, '_'
.keep:
        stosb
        loop .char
        jmp .named
.noname:
        mov al, '_'
        stosb
.named:
        mov byte [di], 0
        ; a temporary file in the receive directory
        mov si, recv_dir
        mov di, temp_path
        call copy_dir_prefix
        mov byte [di], 0
        mov ah, 5Ah
        xor cx, cx
        mov dx, temp_path
        int 21h
        jnc .created
        mov word [rx_handle], 0
        mov byte [rx_fail], 1
        ret
.created:
        mov [rx_handle], ax
        ret

on_data:
        cmp byte [rx_active], 0
        je .ret
        mov cx, [rx_len]
        add [rx_count], cx
        adc word [rx_count + 2], 0
        mov bx, [rx_handle]
        or bx, bx
        jz .ret
        mov ah, 40h
        mov dx, rx_buf
        int 21h
        jc .fail
        cmp ax, [rx_len]
        je .ret
.fail:
        mov byte [rx_fail], 1
.ret:
        ret

on_end:
        cmp byte [rx_active], 0
        je .ret
        mov byte [rx_active], 0
        mov bx, [rx_handle]
        or bx, bx
        jz .refused
        mov ah, 3Eh
        int 21h
        mov word [rx_handle], 0
        cmp byte [rx_fail], 0
        jne .remove
        mov ax, [rx_count]
        cmp ax, [rx_size]
        jne .remove
        mov ax, [rx_count + 2]
        cmp ax, [rx_size + 2]
        jne .remove
        call build_final_path
        mov ah, 56h                     ; never onto a name that is taken
        mov dx, temp_path
        mov di, final_path
        int 21h
        jc .remove
        mov si, final_path
        mov ax, [rx_count]
        mov dx, [rx_count + 2]
        mov bl, 'H'
        call log_line
        mov byte [ack_value], 1
        mov byte [ack_pending], 1
.ret:
        ret
.remove:
        mov ah, 41h
        mov dx, temp_path
        int 21h
.refused:
        call build_final_path
        mov si, final_path
        mov ax, [rx_count]
        mov dx, [rx_count + 2]
        mov bl, 'E'
        call log_line
        mov byte [failed], EL_FAILED
        mov byte [ack_value], 0
        mov byte [ack_pending], 1
        ret

; Closes and removes the temporary file of a reception cut off.
rx_discard:
        mov bx, [rx_handle]
        or bx, bx
        jz .ret
        mov ah, 3Eh
        int 21h
        mov ah, 41h
        mov dx, temp_path
        int 21h
        mov word [rx_handle], 0
.ret:
        mov byte [rx_active], 0
        ret

; final_path := recv_dir + "\" + rx_name
build_final_path:
        mov si, recv_dir
        mov di, final_path
        call copy_dir_prefix
        mov si, rx_name
.copy:
        lodsb
        stosb
        or al, al
        jnz .copy
        ret

; Copies the directory at SI to DI with a "\" after it unless it ends in one
; (or in ":"); DI ends after it.
copy_dir_prefix:
        xor ah, ah
.copy:
        lodsb
        or al, al
        jz .end
        stosb
        mov ah, al
        jmp .copy
.end:
        cmp ah, '\'
        je .ret
        cmp ah, ':'
        je .ret
        mov al, '\'
        stosb
.ret:
        ret

; ---- start-up --------------------------------------------------------------

; The command tail from the PSP: -p<n>, @<list>, -u<dir>, -lf<log>.
parse_command_line:
        push ds
        mov ds, [psp_seg]
        mov si, 80h
        lodsb
        xor ah, ah
        mov cx, ax
        mov di, cmd_buf
        rep movsb
        pop ds
        mov byte [di], 0
        mov si, cmd_buf
.token:
        lodsb
        or al, al
        jz .done
        cmp al, ' '
        je .token
        cmp al, 9
        je .token
        cmp al, 13
        je .done
        cmp al, '@'
        jne .option
        mov di, list_path
        call copy_token
        jmp .token
.option:
        cmp al, '-'
        jne .skip
        lodsb
        or al, 20h
        cmp al, 'p'
        jne .u
        lodsb
        sub al, '1'
        cmp al, 3
        ja .skip
        xor ah, ah
        mov bx, ax
        shl bx, 1
        mov ax, [uart_bases + bx]
        mov [uart], ax
        jmp .skip
.u:
        cmp al, 'u'
        jne .l
        mov di, recv_dir
        call copy_token
        jmp .token
.l:
        cmp al, 'l'
        jne .skip
        lodsb
        or al, 20h
        cmp al, 'f'
        jne .skip
        mov di, log_path
        call copy_token
        jmp .token
.skip:
        dec si
.skip_more:
        lodsb
        or al, al
        jz .done
        cmp al, ' '
        jne .skip_more
        jmp .token
.done:
        ret

; Copies the rest of a token at SI to DI (at most PATH_SIZE-1 characters).
copy_token:
        mov cx, PATH_SIZE - 1
.copy:
        lodsb
        or al, al
        jz .end
        cmp al, ' '
        je .end
        cmp al, 13
        je .end
        stosb
        loop .copy
.end:
        dec si
        mov byte [di], 0
        ret

open_log:
        cmp byte [log_path], 0
        je .ret
        mov ah, 3Ch
        xor cx, cx
        mov dx, log_path
        int 21h
        jc .ret
        mov [log_handle], ax
.ret:
        ret

close_log:
        mov bx, [log_handle]
        or bx, bx
        jz .ret
        mov ah, 3Eh
        int 21h
        mov word [log_handle], 0
.ret:
        ret

; Reads the send list: one DOS path a line, blank lines skipped.
read_list:
        cmp byte [list_path], 0
        je .ret
        mov ax, 3D00h
        mov dx, list_path
        int 21h
        jc .ret
        mov bx, ax
        mov ah, 3Fh
        mov cx, LIST_SIZE - 1
        mov dx, list_buf
        int 21h
        jnc .read
        xor ax, ax
.read:
        mov di, ax
        mov byte [list_buf + di], 0
        mov ah, 3Eh
        int 21h
        mov si, list_buf
.line:
        mov al, [si]
        or al, al
        jz .ret
        cmp al, ' '
        ja .entry
        inc si
        jmp .line
.entry:
        mov bx, [file_count]
        cmp bx, MAX_FILES
        jae .ret
        shl bx, 1
        mov [file_table + bx], si
        inc word [file_count]
.end_of_path:
        mov al, [si]
        or al, al
        jz .ret
        cmp al, ' '
        jbe .cut
        inc si
        jmp .end_of_path
.cut:
        mov byte [si], 0
        inc si
        jmp .line
.ret:
        ret

uart_init:
        mov bx, [uart]
        lea dx, [bx + LCR]
        mov al, LCR_DLAB
        out dx, al
        lea dx, [bx + DLL]
        mov al, 1                       ; 115200 bit/s
        out dx, al
        lea dx, [bx + DLM]
        xor al, al
        out dx, al
        lea dx, [bx + LCR]
        mov al, LCR_8N1
        out dx, al
        lea dx, [bx + FCR]
        mov al, FCR_ON_CLR
        out dx, al
        lea dx, [bx + IER]
        xor al, al
        out dx, al
        lea dx, [bx + MCR]
        mov al, MCR_DTR_RTS_OUT2
        out dx, al
        ret

; ---- helpers ---------------------------------------------------------------

; AX := the low word of the BIOS tick count.
now:
        push es
        mov ax, 40h
        mov es, ax
        mov ax, [es:6Ch]
        pop es
        ret

; Writes "<BL> <path at SI> size=<DX:AX>" CR LF to the log.
log_line:
        push ax
        push dx
        mov di, line_buf
        mov al, bl
        stosb
        mov al, ' '
        stosb
.path:
        lodsb
        or al, al
        jz .size
        stosb
        jmp .path
.size:
        mov si, size_label
.label:
        lodsb
        or al, al
        jz .number
        stosb
        jmp .label
.number:
        pop dx
        pop ax
        call put_decimal
        mov al, 13
        stosb
        mov al, 10
        stosb
        mov bx, [log_handle]
        or bx, bx
        jz .ret
        mov cx, di
        sub cx, line_buf
        mov dx, line_buf
        mov ah, 40h
        int 21h
.ret:
        ret

; Writes DX:AX in decimal at DI.
put_decimal:
        mov bx, 10
        xor cx, cx
.divide:
        push ax
        mov ax, dx
        xor dx, dx
        div bx                          ; high word
        mov si, ax
        pop ax
        div bx                          ; low word with the high remainder
        push dx                         ; a digit
        inc cx
        mov dx, si
        mov si, ax
        or si, dx
        jnz .divide
.emit:
        pop ax
        add al, '0'
        stosb
        loop .emit
        ret

; ---- data --------------------------------------------------------------------

uart_bases      dw 3F8h, 2F8h, 3E8h, 2E8h
uart            dw 3F8h
size_label      db ' size=', 0

image_end:

absolute image_end
alignb 2
psp_seg         resw 1
log_handle      resw 1
tx_handle       resw 1
rx_handle       resw 1
file_count      resw 1
cur_file        resw 1
tx_len          resw 1
tx_pos          resw 1
tx_size         resw 2
tx_sent         resw 2
rx_len          resw 1
rx_got          resw 1
rx_sum          resw 1
rx_size         resw 2
rx_count        resw 2
last_heard      resw 1
last_sent       resw 1
last_hello      resw 1
carrier_lost_at resw 1
rx_state        resb 1
rx_type         resb 1
rx_hdr          resb 3
heard           resb 1
peer_hears      resb 1
hello_due       resb 1
owe_hello       resb 1
carrier_seen    resb 1
carrier_down    resb 1
awaiting_ack    resb 1
ack_pending     resb 1
ack_value       resb 1
sent_done       resb 1
got_done        resb 1
rx_active       resb 1
rx_fail         resb 1
failed          resb 1
end_code        resb 1
alignb 2
file_table      resw MAX_FILES
cmd_buf         resb 130
list_path       resb PATH_SIZE
recv_dir        resb PATH_SIZE
log_path        resb PATH_SIZE
rx_name         resb 14
temp_path       resb PATH_SIZE + 14
final_path      resb PATH_SIZE + 14
line_buf        resb PATH_SIZE + 40
tx_buf          resb MAX_PAYLOAD + 8
rx_buf          resb MAX_PAYLOAD + 8
list_buf        resb LIST_SIZE
bss_end:
