/*
 * qfetch's job as its bare steps, the yardstick of bench/instructions.sh:
 * open the queue, ask, read the type, take without waiting, print the text.
 * It checks no call, catches no signal and prints the text as it stands;
 * what qfetch runs beyond it is the price of doing those things.
 */
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/msg.h>

static struct {
	long mtype;
	char mtext[152];
} message;

int main(void)
{
	int queue = msgget(ftok("/home", 100), IPC_CREAT | 0666);
	long type = 0;
	puts("which mtype do you want to read ");
	scanf("%ld", &type);
	msgrcv(queue, &message, sizeof message.mtext, type, IPC_NOWAIT);
	printf("message rcvd is %s\n", message.mtext);
	return 0;
}
