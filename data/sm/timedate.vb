' Shows repository times in the reader's local time, for browsers that run VBScript pages
' (the same job as timedate.js): LocalTimeText converts "YYYY-MM-DD hh:mm:ss" (UTC) into the
' local time of the machine, using the offset the browser reports; other text comes back as is.
Option Explicit

Function TwoDigits(n)
    If n < 10 Then TwoDigits = "0" & n Else TwoDigits = CStr(n)
End Function

Function LocalTimeText(utcText)
    Dim t, offsetMinutes, d
    LocalTimeText = utcText
    If Len(Trim(utcText)) <> 19 Then Exit Function
    t = Trim(utcText)
    On Error Resume Next
    d = DateSerial(CInt(Mid(t, 1, 4)), CInt(Mid(t, 6, 2)), CInt(Mid(t, 9, 2))) + _
        TimeSerial(CInt(Mid(t, 12, 2)), CInt(Mid(t, 15, 2)), CInt(Mid(t, 18, 2)))
    If Err.Number <> 0 Then Exit Function
    On Error GoTo 0
    offsetMinutes = -CDbl(Window.Document.parentWindow.eval("new Date().getTimezoneOffset()"))
    d = DateAdd("n", offsetMinutes, d)
    LocalTimeText = Year(d) & "-" & TwoDigits(Month(d)) & "-" & TwoDigits(Day(d)) & " " & _
        TwoDigits(Hour(d)) & ":" & TwoDigits(Minute(d)) & ":" & TwoDigits(Second(d))
End Function
