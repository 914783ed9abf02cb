<?xml version="1.0" encoding="UTF-8"?>
<!--
  The log preferences. Input: the settings document. Parameters: prefs_save_msg (result of the
  last change), invalid_setting, page ('4' inside the settings wizard: the form goes on to the
  save with the wizard's values), back_button, userLevel (only level 4 may change how long
  entries are kept).
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="ktapage.xsl"/>
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:param name="prefs_save_msg"/>
  <xsl:param name="invalid_setting"/>
  <xsl:param name="page"/>
  <xsl:param name="back_button"/>
  <xsl:param name="userLevel"/>
  <xsl:param name="linkLogSettings"/>

  <xsl:variable name="values" select="/swmgrConfig/settings/value"/>

  <xsl:template match="/">
    <xsl:variable name="message">
      <xsl:call-template name="plain"><xsl:with-param name="text" select="$prefs_save_msg"/></xsl:call-template>
    </xsl:variable>
    <xsl:variable name="wizard" select="$page = '4'"/>
    <html>
      <xsl:call-template name="head">
        <xsl:with-param name="title">Log options</xsl:with-param>
      </xsl:call-template>
      <body>
        <h1>Log options</h1>
        <xsl:if test="$invalid_setting = 'true'">
          <p class="error">A value of the form is not valid. Nothing was changed.</p>
        </xsl:if>
        <xsl:if test="string($message) != ''"><p class="saved"><xsl:value-of select="$message"/></p></xsl:if>
        <form class="wizard" method="post">
          <xsl:attribute name="action">
            <xsl:choose>
              <xsl:when test="$wizard">/ktagent/configui</xsl:when>
              <xsl:otherwise>/ktagent/logopts</xsl:otherwise>
            </xsl:choose>
          </xsl:attribute>
          <input type="hidden" name="method" value="logoptions"/>
          <xsl:if test="$wizard">
            <input type="hidden" name="page" value="4"/>
            <xsl:for-each select="$values[@key = 'softwareRepository' or @key = 'srLoginAccountName' or
                                          @key = 'referenceBundlekit' or @key = 'versionsMatchSP' or
                                          @key = 'mandatorySP' or @key = 'refSPLongName']">
              <input type="hidden" name="{@key}" value="{.}"/>
            </xsl:for-each>
          </xsl:if>
          <table>
            <tr>
              <td><label for="ktLogAgingDays">Days entries are kept (empty: always)</label></td>
              <td>
                <xsl:choose>
                  <xsl:when test="$userLevel = '4'">
                    <input type="text" id="ktLogAgingDays" name="ktLogAgingDays" maxlength="5"
                           value="{$values[@key = 'ktLogAgingDays']}"/>
                  </xsl:when>
                  <xsl:otherwise>
                    <span id="ktLogAgingDays"><xsl:value-of select="$values[@key = 'ktLogAgingDays']"/></span>
                  </xsl:otherwise>
                </xsl:choose>
              </td>
            </tr>
            <tr>
              <td><label for="ktLogPageSize">Entries per log page</label></td>
              <td>
                <xsl:variable name="size" select="string($values[@key = 'ktLogPageSize'])"/>
                <select id="ktLogPageSize" name="ktLogPageSize">
                  <xsl:call-template name="size"><xsl:with-param name="n" select="'25'"/><xsl:with-param name="current" select="$size"/></xsl:call-template>
                  <xsl:call-template name="size"><xsl:with-param name="n" select="'50'"/><xsl:with-param name="current" select="$size"/></xsl:call-template>
                  <xsl:call-template name="size"><xsl:with-param name="n" select="'100'"/><xsl:with-param name="current" select="$size"/></xsl:call-template>
                </select>
              </td>
            </tr>
          </table>
          <p>
            <xsl:if test="$back_button = 'true'"><a href="/ktagent/configui">Back</a><xsl:text> </xsl:text></xsl:if>
            <input type="submit" value="Save"/>
          </p>
        </form>
        <div class="actions"><a href="/ktagent/log">Event log</a></div>
      </body>
    </html>
  </xsl:template>

  <xsl:template name="size">
    <xsl:param name="n"/>
    <xsl:param name="current"/>
    <option value="{$n}"><xsl:if test="number($current) = number($n)"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if><xsl:value-of select="$n"/></option>
  </xsl:template>
</xsl:stylesheet>
