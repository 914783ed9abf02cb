<?xml version="1.0" encoding="UTF-8"?>
<!--
  The clear-log page. Input: an empty document. Parameters: log_clr_msg (the result of a clear),
  saveckbox ('save' after the log was saved first) and log_newest (the id of the log's newest
  entry, which the form sends back so that posting it again clears nothing); every other request
  parameter arrives too and is ignored.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="ktapage.xsl"/>
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:param name="log_clr_msg"/>
  <xsl:param name="saveckbox"/>
  <xsl:param name="log_newest"/>

  <xsl:template match="/">
    <xsl:variable name="message">
      <xsl:call-template name="plain"><xsl:with-param name="text" select="$log_clr_msg"/></xsl:call-template>
    </xsl:variable>
    <html>
      <xsl:call-template name="head">
        <xsl:with-param name="title">Clear the event log</xsl:with-param>
      </xsl:call-template>
      <body>
        <h1>Clear the event log</h1>
        <xsl:if test="string($message) != ''">
          <p class="saved"><xsl:value-of select="$message"/></p>
          <xsl:if test="$saveckbox = 'save'">
            <p><a href="/ktagent/clrlogwiz?logsave=true">Download the saved log</a></p>
          </xsl:if>
        </xsl:if>
        <form method="post" action="/ktagent/logclr">
          <input type="hidden" name="log_newest">
            <xsl:attribute name="value">
              <xsl:call-template name="plain"><xsl:with-param name="text" select="$log_newest"/></xsl:call-template>
            </xsl:attribute>
          </input>
          <p>Clearing deletes every entry of the event log. The clear itself is recorded as the
          first entry of the new log.</p>
          <p>
            <input type="checkbox" id="saveckbox" name="saveckbox" value="save" checked="checked"/>
            <label for="saveckbox">Save the log first (it can then be downloaded)</label>
          </p>
          <p><input type="submit" value="Clear the log"/></p>
        </form>
        <div class="actions"><a href="/ktagent/log">Back to the log</a></div>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
